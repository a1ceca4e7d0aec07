; A small job for the work-area window: a 40 mm square, a cross and a circle, burnt into a sheet of material
; laid on the emulator's bed (lensmark-sim --material 40,20,220,140). Machine millimetres, X to the right and
; Y up the work area, the origin at its bottom-left corner.
G90 G21
G0 X70 Y40
M3 S600
G1 X110 Y40 F3000
G1 X110 Y80
G1 X70 Y80
G1 X70 Y40
M5
G0 X180 Y120
M3 S600
G1 X220 Y120
M5
G0 X200 Y100
M3 S600
G1 X200 Y140
M5
G0 X225 Y60
M3 S600
G2 X225 Y60 I-25 J0
M5
G0 X0 Y0
