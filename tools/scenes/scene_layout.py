"""Where things stand in a scene: the room, the microphone arrays, the laptop's
loudspeakers and the talkers and noise sources around it.

A laptop sits on a desk in the middle of a 5.0 x 4.0 x 2.7 m room, screen
facing +y. The microphones are at the top edge of the lid; the two
loudspeakers at the front edge of the base, 25 to 30 cm below and in front of
them. The near-end talker sits 0.6 m in front of the screen (azimuth 0, the
array's broadside); point interferers stand at a given azimuth off that
direction.
"""

import numpy as np

ROOM_SIZE = (5.0, 4.0, 2.7)
DESK_HEIGHT = 0.75
LAPTOP_CENTRE = np.array([2.5, 1.5])
LID_TOP_HEIGHT = DESK_HEIGHT + 0.22
MOUTH_HEIGHT = 1.20

ARRAYS = {
    # name: (description, offsets from the array centre in metres)
    "laptop2": ("2 microphones 5 cm apart along the lid's top edge",
                [[-0.025, 0.0, 0.0], [0.025, 0.0, 0.0]]),
    "linear4": ("4 microphones in a line, 3.5 cm apart, along the lid's top edge",
                [[-0.0525, 0.0, 0.0], [-0.0175, 0.0, 0.0], [0.0175, 0.0, 0.0], [0.0525, 0.0, 0.0]]),
    "circle4": ("4 microphones on a horizontal circle of 3.2 cm radius at the lid's top edge",
                [[0.032 * np.cos(a), 0.032 * np.sin(a), 0.0] for a in np.arange(4) * np.pi / 2.0]),
}


def array_centre():
    return np.array([LAPTOP_CENTRE[0], LAPTOP_CENTRE[1], LID_TOP_HEIGHT])


def microphones(array_name):
    if array_name not in ARRAYS:
        raise ValueError(f"unknown array '{array_name}' (choose from {', '.join(ARRAYS)})")
    return array_centre() + np.array(ARRAYS[array_name][1], dtype=float)


def loudspeakers():
    """Left and right loudspeaker of the laptop base."""
    y = LAPTOP_CENTRE[1] + 0.15
    z = DESK_HEIGHT + 0.01
    return np.array([[LAPTOP_CENTRE[0] - 0.14, y, z], [LAPTOP_CENTRE[0] + 0.14, y, z]])


def source_at(azimuth_degrees, distance, height):
    """A source seen from the array centre at the azimuth (0 = broadside,
    positive toward +x) and horizontal distance."""
    a = np.radians(azimuth_degrees)
    c = array_centre()
    return np.array([c[0] + distance * np.sin(a), c[1] + distance * np.cos(a), height])


def near_talker():
    return source_at(0.0, 0.6, MOUTH_HEIGHT)


def interfering_talker(azimuth_degrees):
    return source_at(azimuth_degrees, 1.6, 1.35)


def fan(azimuth_degrees):
    return source_at(azimuth_degrees, 2.0, 0.45)
