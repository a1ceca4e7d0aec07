#!/usr/bin/python3
"""The lens calibration written plainly with OpenCV's Python bindings: the yardstick that bench_calibration
runs lensmark-tool calibrate against, process against process, on the same picture files.

Finds the board in each picture with cv2.findChessboardCorners, refines its corners with cv2.cornerSubPix
(the window and criteria lensmark uses), then fits cv2.fisheye.calibrate with lensmark's flags and criteria,
leaving out a view the fit names as ill-conditioned and fitting again, as lensmark does. Prints one line:

    rms R px over N views; fx FX fy FY cx CX cy CY px

R is the root mean square of every corner's reprojection error, in pixels, over the views used. Exits 1 when
a picture cannot be read, the board is not found in one, or the fit fails; 3 when OpenCV's Python bindings
are missing.

Usage: /usr/bin/python3 calibrate_yardstick.py --board 9x6 --square 25 PICTURE...
"""

import argparse
import math
import re
import sys

try:
    import cv2
    import numpy as np
except ImportError as missing:
    print(
        "calibrate_yardstick.py: OpenCV's Python bindings are missing (%s); install Debian's python3-opencv: "
        "apt-get install python3-opencv" % missing,
        file=sys.stderr,
    )
    sys.exit(3)


def fail(message):
    print("calibrate_yardstick.py: " + message, file=sys.stderr)
    sys.exit(1)


def board_size(text):
    match = re.fullmatch(r"(\d+)x(\d+)", text)
    if not match:
        raise argparse.ArgumentTypeError("takes the inner corners as COLUMNSxROWS (as 9x6), not %s" % text)
    return int(match.group(1)), int(match.group(2))


def find_corners(path, board):
    grey = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    if grey is None:
        fail("cannot read the picture %s" % path)
    found, corners = cv2.findChessboardCorners(grey, board)
    if not found:
        fail("the %dx%d board was not found in %s" % (board[0], board[1], path))
    # The refinement window spans about half the smallest distance between neighbouring corners along a row,
    # 2 to 10 pixels each side, as lensmark's own refinement.
    points = corners.reshape(board[1], board[0], 2)
    spacing = float(np.min(np.linalg.norm(points[:, 1:] - points[:, :-1], axis=2)))
    window = min(max(int(spacing * 0.25), 2), 10)
    criteria = (cv2.TERM_CRITERIA_COUNT | cv2.TERM_CRITERIA_EPS, 40, 0.001)
    return cv2.cornerSubPix(grey, corners, (window, window), (-1, -1), criteria), grey.shape[::-1]


def main():
    parser = argparse.ArgumentParser(description="Calibrates a fisheye lens from pictures of a checkerboard.")
    parser.add_argument("--board", type=board_size, required=True, help="inner corners, COLUMNSxROWS")
    parser.add_argument("--square", type=float, required=True, help="the side of a square in millimetres")
    parser.add_argument("pictures", nargs="+")
    arguments = parser.parse_args()
    board = arguments.board
    if not (arguments.square > 0 and math.isfinite(arguments.square)):
        fail("--square must be above 0 mm, not %s" % arguments.square)

    size = None
    views = []
    for path in arguments.pictures:
        corners, picture_size = find_corners(path, board)
        if size is not None and picture_size != size:
            fail("%s is %dx%d pixels; the pictures before it are %dx%d" % ((path,) + picture_size + size))
        size = picture_size
        views.append(corners.reshape(-1, 1, 2).astype(np.float64))

    grid = np.zeros((board[0] * board[1], 1, 3), np.float64)
    grid[:, 0, :2] = np.mgrid[0 : board[0], 0 : board[1]].T.reshape(-1, 2) * arguments.square
    flags = cv2.fisheye.CALIB_RECOMPUTE_EXTRINSIC | cv2.fisheye.CALIB_CHECK_COND | cv2.fisheye.CALIB_FIX_SKEW
    criteria = (cv2.TERM_CRITERIA_COUNT | cv2.TERM_CRITERIA_EPS, 100, 1e-9)
    used = list(range(len(views)))
    while True:
        if len(used) < 3:
            fail("too few views are left after leaving out the ill-conditioned ones")
        try:
            _, k, d, rvecs, tvecs = cv2.fisheye.calibrate(
                [grid] * len(used), [views[i] for i in used], size, np.eye(3), np.zeros(4), flags=flags,
                criteria=criteria)
            break
        except cv2.error as error:
            match = re.search(r"input array (\d+)", str(error))
            if not match or int(match.group(1)) >= len(used):
                fail("the fit failed: %s" % error)
            del used[int(match.group(1))]

    squares = 0.0
    for view, rvec, tvec in zip(used, rvecs, tvecs):
        projected, _ = cv2.fisheye.projectPoints(grid, rvec, tvec, k, d)
        squares += float(np.sum((projected.reshape(-1, 2) - views[view].reshape(-1, 2)) ** 2))
    rms = math.sqrt(squares / (len(used) * len(grid)))
    print("rms %.6f px over %d views; fx %.4f fy %.4f cx %.4f cy %.4f px"
          % (rms, len(used), k[0, 0], k[1, 1], k[0, 2], k[1, 2]))


if __name__ == "__main__":
    main()
