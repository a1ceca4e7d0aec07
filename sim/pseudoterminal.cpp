#include "pseudoterminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

PseudoTerminal::~PseudoTerminal() { close(); }

bool PseudoTerminal::open()
{
    close();
    masterFd = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (masterFd < 0) {
        error = std::string("posix_openpt: ") + std::strerror(errno);
        return false;
    }
    termios tio {};
    if (::grantpt(masterFd) != 0 || ::unlockpt(masterFd) != 0 || ::tcgetattr(masterFd, &tio) != 0) {
        error = std::string("pseudo-terminal set-up: ") + std::strerror(errno);
        close();
        return false;
    }
    // Raw on the master: the master's own line discipline would otherwise cook what the app writes.
    ::cfmakeraw(&tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(masterFd, TCSANOW, &tio);
    ::fcntl(masterFd, F_SETFL, ::fcntl(masterFd, F_GETFL) | O_NONBLOCK);

    char name[128] = {};
    if (::ptsname_r(masterFd, name, sizeof name) != 0) {
        error = std::string("ptsname: ") + std::strerror(errno);
        close();
        return false;
    }
    slaveName = name;
    slaveFd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slaveFd < 0) {
        error = std::string("open ") + name + ": " + std::strerror(errno);
        close();
        return false;
    }
    // Canonical without echo and without output processing: a closed port neither echoes the emulator's
    // bytes back to it nor changes them; a serial port opened on it switches canonical mode off.
    termios slave {};
    ::tcgetattr(slaveFd, &slave);
    slave.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE | ISIG | IEXTEN);
    slave.c_lflag |= ICANON;
    slave.c_oflag &= ~tcflag_t(OPOST);
    slave.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP);
    ::tcsetattr(slaveFd, TCSANOW, &slave);
    return true;
}

void PseudoTerminal::close()
{
    if (slaveFd >= 0)
        ::close(slaveFd);
    if (masterFd >= 0)
        ::close(masterFd);
    slaveFd = -1;
    masterFd = -1;
}

bool PseudoTerminal::slaveInUse() const
{
    termios tio {};
    if (slaveFd < 0 || ::tcgetattr(slaveFd, &tio) != 0)
        return false;
    return (tio.c_lflag & ICANON) == 0;
}

int PseudoTerminal::unreadBySlave() const
{
    int count = 0;
    if (slaveFd < 0 || ::ioctl(slaveFd, TIOCINQ, &count) != 0)
        return 0;
    return count;
}

void PseudoTerminal::flushSlaveInput() const
{
    if (slaveFd >= 0)
        ::tcflush(slaveFd, TCIFLUSH);
}
