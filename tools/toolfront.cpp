// lensmark-tool's front: the program a user runs. Every command is lensmark-tool-commands' (the command table,
// its checks and its messages, built on Qt, OpenCV and the machine facade), which lies beside this program and
// which it turns into (exec: the same process, the same arguments). One case is done here first: tracing a
// binary PBM bitmap into an SVG file, which needs none of those libraries, so that a script tracing bitmaps
// one process at a time pays for the tracing and not for loading some forty libraries (about 30 ms, more
// than the tracing of a 2048 x 1536 bitmap takes).
//
// The quick path takes only what it can do exactly as the commands would: "trace IN OUT" with --tolerance,
// --levels and --mm-per-pixel given at most once each as plain numbers, IN a whole binary PBM within the
// pictures' size limit, OUT a new or regular file it can replace. It writes the same SVG (the same EdgeTracing
// over the same dark pixels), the same line and the same exit status. Anything else, every fault included, is
// handed to the commands untouched, which check it and say what is wrong; nothing is written before that.

#include "bitmapfile.h"
#include "edgetracing.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
struct Trace {
    std::string in, out;
    double toleranceMm = EdgeTracing::kDefaultToleranceMm;
    int levels = 0;
    double mmPerPixel = 0;
};

// A plain decimal number (digits, a point, an exponent; no sign, no spaces, no words), as the commands'
// parser reads it too.
bool plainNumber(const std::string& text, double& value)
{
    if (text.empty() || text.size() > 64 || text.find_first_not_of("0123456789.eE+-") != std::string::npos
        || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value) && value >= 0;
}

bool plainWhole(const std::string& text, int& value)
{
    const size_t digits = text.size() - (text.empty() || text[0] != '-' ? 0 : 1);
    if (digits == 0 || digits > 9 || text.find_first_not_of("0123456789", text.size() - digits) != std::string::npos)
        return false;
    value = std::atoi(text.c_str());
    return true;
}

// The trace the arguments ask for, when the quick path can take it.
std::optional<Trace> quickTrace(int argc, char** argv)
{
    Trace trace;
    std::vector<std::string> words;
    bool tolerance = false, levels = false, mm = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--", 0) != 0) {
            if (argument.empty() || argument[0] == '-')
                return std::nullopt; // short options, "-" and negative numbers: the commands' parser decides
            words.push_back(argument);
            continue;
        }
        const size_t equals = argument.find('=');
        const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return std::nullopt;
        }
        bool& seen = name == "tolerance" ? tolerance : name == "levels" ? levels : mm;
        if ((name != "tolerance" && name != "levels" && name != "mm-per-pixel") || seen)
            return std::nullopt;
        seen = true;
        const bool ok = name == "levels" ? plainWhole(value, trace.levels)
            : name == "tolerance"        ? plainNumber(value, trace.toleranceMm)
                                         : plainNumber(value, trace.mmPerPixel);
        if (!ok)
            return std::nullopt;
    }
    if (words.size() != 3 || words[0] != "trace")
        return std::nullopt;
    trace.in = words[1];
    trace.out = words[2];
    return trace;
}

// The whole of a regular file, or nothing; nor for a file larger than the largest bitmap with a long header,
// which is left to the commands.
bool readFile(const std::string& path, std::vector<unsigned char>& bytes)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0
        && info.st_size <= BitmapFile::kMaxPixels / 8 + (BitmapFile::kMaxSide + 8) + 4096;
    if (ok) {
        bytes.resize(size_t(info.st_size));
        size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            ok = got > 0;
            done += ok ? size_t(got) : 0;
        }
    }
    close(fd);
    return ok;
}

// A binary PBM's dark pixels (its set bits) as the padded map tracing walks, read as the picture files' reader
// reads it. False for anything that reader would refuse.
bool readBitmap(const std::vector<unsigned char>& file, std::optional<EdgeTracing::LargeBlock>& block,
    EdgeTracing::DarkMap& map)
{
    size_t at = 0;
    const BitmapFile::Header header = BitmapFile::readHeader([&](char& c) {
        if (at >= file.size())
            return false;
        c = char(file[at++]);
        return true;
    });
    if (header.fault != BitmapFile::HeaderFault::None || header.pixels() > BitmapFile::kMaxPixels)
        return false;
    const int width = int(header.width), height = int(header.height);
    const size_t rowBytes = size_t(header.rowBytes());
    if (file.size() - at < rowBytes * size_t(height))
        return false;
    const size_t step = size_t(width) + 2;
    block.emplace(step * (size_t(height) + 2)); // a fresh mapping reads as zeros: the margin is light
    const BitmapFile::RowUnpacker unpacker(0, 255);
    for (int y = 0; y < height; ++y)
        unpacker.unpack(file.data() + at + size_t(y) * rowBytes, width, block->data() + size_t(y + 1) * step + 1);
    map = { block->data(), width, height, step };
    return true;
}

// The text written whole in place of path, as the commands write a file: beside it under another name, with
// the old file's permissions (a new one's as the umask gives), forced to the disk, then renamed over it. False,
// with nothing left behind, where that cannot be done (a folder, a device, a link, no right to write).
bool writeWhole(const std::string& path, const std::string& text)
{
    struct stat info {};
    mode_t mode = 0;
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode) || access(path.c_str(), W_OK) != 0)
            return false;
        mode = info.st_mode & 07777;
    } else if (errno == ENOENT) {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    } else {
        return false;
    }
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        ok = wrote > 0;
        done += ok ? size_t(wrote) : 0;
    }
    ok = ok && fdatasync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

// The trace done here; false (nothing written) when the commands must do it.
bool traceHere(const Trace& trace)
{
    try {
        std::vector<unsigned char> file;
        std::optional<EdgeTracing::LargeBlock> block;
        EdgeTracing::DarkMap map;
        if (!readFile(trace.in, file) || !readBitmap(file, block, map))
            return false;
        std::vector<unsigned char>().swap(file);
        const double pixelMm = trace.mmPerPixel > 0 ? trace.mmPerPixel : 1.0 / EdgeTracing::kDefaultPixelsPerMm;
        const std::vector<EdgeTracing::Outline> outlines
            = EdgeTracing::trace(map, trace.toleranceMm / pixelMm, trace.levels);
        if (!writeWhole(trace.out, EdgeTracing::svg(outlines, map.width, map.height, trace.mmPerPixel)))
            return false;
        const int shapes = EdgeTracing::shapeCount(outlines);
        std::printf("%d shapes, %d holes\n", shapes, int(outlines.size()) - shapes);
        return true;
    } catch (const std::exception&) {
        return false; // no memory, or a fault the commands will name
    }
}

// This program's own folder, from the link the kernel keeps to it.
std::string ownFolder()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    const std::string self(path, size_t(length));
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash);
}
}

int main(int argc, char* argv[])
{
    if (const std::optional<Trace> trace = quickTrace(argc, argv); trace && traceHere(*trace))
        return 0;
    const std::string commands = ownFolder() + "/lensmark-tool-commands";
    execv(commands.c_str(), argv);
    std::fprintf(stderr, "lensmark-tool cannot start its commands, %s: %s.\n", commands.c_str(), std::strerror(errno));
    return 1;
}
