#include "machine.h"

#include <QDebug>

Machine::Machine()
    : QObject(nullptr)
{
    qDebug() << "Machine Init";
}

Machine::~Machine() = default;
