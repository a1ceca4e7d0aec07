#include "portcatalog.h"

#include "protocol.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <atomic>
#include <mutex>

namespace {
// Enumerating the system's ports costs the operating system a walk over its device tree; discovery asks
// every few milliseconds while no machine is attached, so the list is taken afresh at most this often.
constexpr int kSystemListMaxAgeMs = 250;

// The product registers its extra ports before the worker thread exists, but a test plugs an emulated machine
// in (and clears the list in its clean-up) while discovery may be listing on a worker: the list is guarded,
// and discovery walks a copy taken under the lock.
std::mutex extraPortsLock;
QList<PortEntry>& extraPorts()
{
    static QList<PortEntry> ports;
    return ports;
}

QList<PortEntry> extraPortsCopy()
{
    std::lock_guard<std::mutex> lock(extraPortsLock);
    return extraPorts();
}
std::atomic<bool> systemPortsListed { true };

QList<PortEntry> systemPorts()
{
    static std::mutex mutex;
    static QList<PortEntry> cached;
    static QElapsedTimer age;
    std::lock_guard<std::mutex> lock(mutex);
    if (!age.isValid() || age.elapsed() >= kSystemListMaxAgeMs) {
        cached.clear();
        for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
            cached << classifyPort(info.systemLocation(), info.description(),
                info.hasVendorIdentifier() && info.hasProductIdentifier(), info.vendorIdentifier(),
                info.productIdentifier());
        }
        age.start();
    }
    return cached;
}
}

PortEntry classifyPort(const QString& location, const QString& systemDescription, bool hasUsbIds, quint16 vendorId,
    quint16 productId)
{
    PortEntry entry { location, systemDescription };
    entry.systemDescription = systemDescription;
    entry.hasUsbIds = hasUsbIds;
    entry.vendorId = vendorId;
    entry.productId = productId;
    if (systemDescription == Protocol::usbSerialPortDescription()
        || systemDescription == Protocol::virtualComPortDescription()) {
        entry.classifiedBy = QStringLiteral("description");
    } else if (hasUsbIds && vendorId == 0x0403) {
        entry.description = Protocol::usbSerialPortDescription();
        entry.classifiedBy = QStringLiteral("USB IDs");
    } else if (hasUsbIds && vendorId == 0x0483 && productId == 0x5740) {
        entry.description = Protocol::virtualComPortDescription();
        entry.classifiedBy = QStringLiteral("USB IDs");
    }
    return entry;
}

QList<PortEntry> PortCatalog::availablePorts()
{
    QList<PortEntry> ports;
    if (systemPortsListed)
        ports = systemPorts();
    // Like a system port whose device has gone, an extra port is listed only while its location exists.
    const QList<PortEntry> extra = extraPortsCopy();
    for (const PortEntry& entry : extra) {
        if (QFileInfo::exists(entry.location))
            ports << entry;
    }
    return ports;
}

void PortCatalog::addExtraPort(const QString& location, const QString& description)
{
    PortEntry entry { location, description };
    entry.systemDescription = description;
    entry.classifiedBy = QStringLiteral("given");
    std::lock_guard<std::mutex> lock(extraPortsLock);
    extraPorts() << entry;
}

void PortCatalog::clearExtraPorts()
{
    std::lock_guard<std::mutex> lock(extraPortsLock);
    extraPorts().clear();
}

void PortCatalog::setSystemPortsListed(bool on) { systemPortsListed = on; }
