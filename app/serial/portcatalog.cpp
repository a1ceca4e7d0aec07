#include "portcatalog.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <mutex>

namespace {
// Enumerating the system's ports costs the operating system a walk over its device tree; discovery asks
// every few milliseconds while no machine is attached, so the list is taken afresh at most this often.
constexpr int kSystemListMaxAgeMs = 250;

QList<PortEntry>& extraPorts()
{
    static QList<PortEntry> ports;
    return ports;
}
bool systemPortsListed = true;

QList<PortEntry> systemPorts()
{
    static std::mutex mutex;
    static QList<PortEntry> cached;
    static QElapsedTimer age;
    std::lock_guard<std::mutex> lock(mutex);
    if (!age.isValid() || age.elapsed() >= kSystemListMaxAgeMs) {
        cached.clear();
        for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
            cached << PortEntry { info.systemLocation(), info.description() };
        age.start();
    }
    return cached;
}
}

QList<PortEntry> PortCatalog::availablePorts()
{
    QList<PortEntry> ports;
    if (systemPortsListed)
        ports = systemPorts();
    // Like a system port whose device has gone, an extra port is listed only while its location exists.
    for (const PortEntry& entry : extraPorts()) {
        if (QFileInfo::exists(entry.location))
            ports << entry;
    }
    return ports;
}

void PortCatalog::addExtraPort(const QString& location, const QString& description)
{
    extraPorts() << PortEntry { location, description };
}

void PortCatalog::clearExtraPorts() { extraPorts().clear(); }

void PortCatalog::setSystemPortsListed(bool on) { systemPortsListed = on; }
