// GUI entry of the Windows build: turns the wide command line into an argument vector in the ANSI code
// page and calls main with it.

#include <windows.h>

#include <shellapi.h>
#include <vector>

int main(int argc, char* argv[]);

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    int argc = 0;
    LPWSTR* wideArgv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!wideArgv)
        return -1;

    std::vector<char*> argv(static_cast<size_t>(argc) + 1, nullptr);
    for (int i = 0; i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_ACP, 0, wideArgv[i], -1, nullptr, 0, nullptr, nullptr);
        argv[static_cast<size_t>(i)] = new char[static_cast<size_t>(size > 0 ? size : 1)]();
        if (size > 0)
            WideCharToMultiByte(CP_ACP, 0, wideArgv[i], -1, argv[static_cast<size_t>(i)], size, nullptr, nullptr);
    }
    LocalFree(wideArgv);

    const int result = main(argc, argv.data());

    for (int i = 0; i < argc; ++i)
        delete[] argv[static_cast<size_t>(i)];
    return result;
}
