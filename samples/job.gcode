; A 20 x 20 mm square scored at low power, then the head back to the corner.
G21
G90
G0 X10 Y10
G1 X30 Y10 S100 F1200
G1 X30 Y30
G1 X10 Y30
G1 X10 Y10
G0 X0 Y0 S0
