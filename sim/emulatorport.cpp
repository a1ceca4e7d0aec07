/*
 * Gives each emulator a private temporary folder and a link name unique per process and instance,
 * and plugs in by opening a pseudo-terminal and pointing the link at it. plugIn() unplugs first,
 * so each plug-in gets a fresh terminal; the destructor unplugs before removing the folder.
 */
#include "emulatorport.h"

#include <QDir>
#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace {
std::atomic<int> instanceCounter { 0 };
}

EmulatorPort::EmulatorPort()
{
    QByteArray templ = (QDir::tempPath() + QStringLiteral("/lensmark-emulator-XXXXXX")).toLocal8Bit();
    // mkdtemp fills in the XXXXXX in place; if it fails, linkDir stays empty and plugIn() always
    // returns false.
    if (::mkdtemp(templ.data()))
        linkDir = QString::fromLocal8Bit(templ);
    // The serial port locks by the port's file name, so every emulator gets a name of its own.
    linkPath = QStringLiteral("%1/ttyLM%2x%3").arg(linkDir).arg(::getpid()).arg(instanceCounter++);
}

EmulatorPort::~EmulatorPort()
{
    unplug();
    if (!linkDir.isEmpty())
        ::rmdir(linkDir.toLocal8Bit().constData());
}

bool EmulatorPort::plugIn()
{
    unplug();
    if (linkDir.isEmpty() || !pty.open())
        return false;
    const QByteArray link = linkPath.toLocal8Bit();
    const QByteArray fresh = link + ".new";
    ::unlink(fresh.constData());
    // The link is made under a ".new" name and renamed into place, so the location appears only
    // once it is complete.
    if (::symlink(pty.slavePath().c_str(), fresh.constData()) != 0 || ::rename(fresh.constData(), link.constData()) != 0) {
        ::unlink(fresh.constData());
        pty.close();
        return false;
    }
    return true;
}

void EmulatorPort::unplug()
{
    ::unlink(linkPath.toLocal8Bit().constData());
    pty.close();
}
