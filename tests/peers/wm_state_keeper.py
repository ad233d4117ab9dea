#!/usr/bin/python3
"""The one duty of a window manager that a bare X server lacks for "keep above": applying the
_NET_WM_STATE requests that clients send to the root window.

A client asks for a state change with a ClientMessage _NET_WM_STATE (action 0 remove, 1 add,
2 toggle; up to two state atoms) sent to the root window; a window manager answers by updating
the window's _NET_WM_STATE property, which is what `xprop` then shows. This program does only
that: it listens on the root window without redirecting anything (no mapping, moving or resizing
is taken over), so the rest of the display behaves as without a window manager. It prints one
line per applied request ("<window> <state atoms>") and runs until it is ended.
Run with Debian's python; it needs nothing but libX11.
"""

import ctypes
import ctypes.util
import sys

xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")

Atom = ctypes.c_ulong
Window = ctypes.c_ulong


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", Window),
        ("message_type", Atom),
        ("format", ctypes.c_int),
        ("l", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = Window
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XInternAtom.restype = Atom
xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
xlib.XGetAtomName.restype = ctypes.c_void_p
xlib.XGetAtomName.argtypes = [ctypes.c_void_p, Atom]
xlib.XFree.argtypes = [ctypes.c_void_p]
xlib.XSelectInput.argtypes = [ctypes.c_void_p, Window, ctypes.c_long]
xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xlib.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
    ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
]
xlib.XChangeProperty.argtypes = [
    ctypes.c_void_p, Window, Atom, Atom, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
]

CLIENT_MESSAGE = 33
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
PROP_MODE_REPLACE = 0
XA_ATOM = 4
REMOVE, ADD, TOGGLE = 0, 1, 2


def atom_name(display, atom):
    raw = xlib.XGetAtomName(display, atom)
    if not raw:
        return str(atom)
    name = ctypes.string_at(raw).decode()
    xlib.XFree(raw)
    return name


def current_states(display, window, net_wm_state):
    actual_type, actual_format = Atom(), ctypes.c_int()
    count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    rc = xlib.XGetWindowProperty(display, window, net_wm_state, 0, 64, 0, XA_ATOM, ctypes.byref(actual_type),
                                 ctypes.byref(actual_format), ctypes.byref(count), ctypes.byref(after),
                                 ctypes.byref(data))
    states = []
    if rc == 0 and data.value:
        if actual_format.value == 32:
            states = list(ctypes.cast(data, ctypes.POINTER(Atom))[: count.value])
        xlib.XFree(data)
    return states


def main():
    display = xlib.XOpenDisplay(None)
    if not display:
        sys.exit("wm_state_keeper: cannot open the display")
    root = xlib.XDefaultRootWindow(display)
    net_wm_state = xlib.XInternAtom(display, b"_NET_WM_STATE", 0)
    xlib.XSelectInput(display, root, SUBSTRUCTURE_NOTIFY_MASK)
    xlib.XFlush(display)
    print("ready", flush=True)
    event = XEvent()
    while True:
        xlib.XNextEvent(display, ctypes.byref(event))
        if event.type != CLIENT_MESSAGE or event.xclient.message_type != net_wm_state:
            continue
        window = event.xclient.window
        action = event.xclient.l[0]
        states = current_states(display, window, net_wm_state)
        for atom in (event.xclient.l[1], event.xclient.l[2]):
            if atom == 0:
                continue
            present = atom in states
            if action == ADD or (action == TOGGLE and not present):
                if not present:
                    states.append(atom)
            elif present:
                states.remove(atom)
        array = (Atom * max(1, len(states)))(*states)
        xlib.XChangeProperty(display, window, net_wm_state, XA_ATOM, 32, PROP_MODE_REPLACE, array, len(states))
        xlib.XFlush(display)
        print(hex(window), " ".join(atom_name(display, a) for a in states), flush=True)


if __name__ == "__main__":
    main()
