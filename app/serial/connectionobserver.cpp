/*
 * Runs port discovery off the GUI thread. The constructor moves the polling object onto a private
 * thread, starts it when that thread starts and relays its signals as this object's own. The
 * destructor interrupts, stops and joins that thread.
 */
#include "connectionobserver.h"

#include "device.h"

#include <QThread>

ConnectionObserver::ConnectionObserver(const DiscoveryTimeouts& timeouts)
    : QObject(nullptr)
{
    // Registering the type lets Device* travel through the queued, cross-thread connections below.
    qRegisterMetaType<Device*>("Device*");
    thread = new QThread(this);
    behavior = new ConnectionObserverBehavior(timeouts);
    behavior->moveToThread(thread);
    connect(thread, SIGNAL(started()), behavior, SLOT(start()));
    connect(behavior, SIGNAL(connected(Device*)), this, SIGNAL(connected(Device*)));
    connect(behavior, SIGNAL(disconnected(Device*)), this, SIGNAL(disconnected(Device*)));
    connect(behavior, SIGNAL(identified(QString, QString)), this, SIGNAL(identified(QString, QString)));
    connect(behavior, SIGNAL(portStateChanged(QString, QString, QString)), this,
        SIGNAL(portStateChanged(QString, QString, QString)));
    thread->start(QThread::InheritPriority);
}

ConnectionObserver::~ConnectionObserver()
{
    behavior->deleteLater();
    // Whatever the worker thread is waiting for (a machine's announcement, a frame) gives way at once.
    thread->requestInterruption();
    thread->quit();
    thread->wait();
    delete thread;
    thread = nullptr;
}
