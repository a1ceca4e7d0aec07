#pragma once

// The answered steps of the camera machine's direct exchanges: what the fault switches (refuse, stay
// silent, answer with an empty line) are keyed by.

#include <QList>
#include <QMetaType>

enum class KestrelStep {
    Capture, // "C01": the byte count and the frame ("NG," when refused)
    OffsetReadX, // "G14": the committed X offset
    OffsetReadY, // "G15": the committed Y offset
    OffsetSetX, // "P06,x": a pending X offset
    OffsetSetY, // "P07,y": a pending Y offset
    OffsetCommit, // "S02": the pending offsets become the work offset
    StmAnnounce, // "U01,sectors,blocks,version": the STM download begins; its sector lines follow
    StmData, // the reply after the last STM block, once the blocks are checked and the sectors erased
    StmFinish, // "U02": the STM image is written
    EspAnnounce, // "U11,length": the ESP download begins; the raw image follows
    EspData, // the reply after the last byte of the ESP image, once it is erased and checked
    EspFinish, // "U12": the ESP image is written ("S01" after it is never answered)
};

using KestrelSteps = QList<KestrelStep>;

Q_DECLARE_METATYPE(KestrelStep)
