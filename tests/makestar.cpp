// Writes the sample drawing samples/star.png from its numbers in starshape.h: make-star FILE.png.

#include "starshape.h"

#include <QSaveFile>
#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-star FILE.png\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !starshape::picture().save(&file, "png") || !file.commit()) {
        std::fprintf(
            stderr, "make-star: cannot write %s: %s\n", qPrintable(path), qPrintable(file.errorString()));
        return 1;
    }
    return 0;
}
