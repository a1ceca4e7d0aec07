#include "portcatalog.h"

#include <QFileInfo>
#include <QSerialPortInfo>

namespace {
QList<PortEntry>& extraPorts()
{
    static QList<PortEntry> ports;
    return ports;
}
bool systemPortsListed = true;
}

QList<PortEntry> PortCatalog::availablePorts()
{
    QList<PortEntry> ports;
    if (systemPortsListed) {
        for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
            ports << PortEntry { info.systemLocation(), info.description() };
    }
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
