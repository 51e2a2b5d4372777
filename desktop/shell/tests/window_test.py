#!/usr/bin/env python3
"""The real window under Xvfb, in a private D-Bus session:

    xvfb-run -a dbus-run-session -- python3 window_test.py \\
        --bin-dir BUILD/bin --bundle BUILD/Vyr/Contents/MacOS --artefacts DIR

Every run has a temporary HOME. The product binary answers for the menu-bar
item (read and clicked over D-Bus as a tray host would, its icon included),
closing and showing the window, a second start handing over to the first,
the quit paths, listening ports and a damaged state file (with its message
window); the check program (the same host) for the page over vyr:// and
ipc://, the snapshot and the minimum size, a scheduled backup cut off by a
quit, and, driven request by request (--drive), the views a user clicks
through, a page of another origin, and restarts after an update from a
package folder of its own. --only NAME runs the scenarios whose names hold
NAME. Pictures kept in DIR, to be looked at: window.png, overview.png,
browser-restored.png, settings-check-updates.png, start-failure.png.
"""
import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

POLICY = ("default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' asset: "
          "http://asset.localhost; style-src 'self' 'unsafe-inline'; font-src 'self'")
TITLE = "VYR \u2014 Recovery assurance"
ITEM_PATH = "/org/ayatana/NotificationItem/vyr_desktop"
MENU_PATH = ITEM_PATH + "/Menu"
FAILURE_TITLE = "Vyr could not start"
IDENTIFIER = "app.vyr.desktop"

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def wait_for(test, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = test()
        if value:
            return value
        time.sleep(0.05)
    check(False, "timed out waiting for " + what)
    return None


class Run:
    """One desktop process with its own HOME and its output in files."""

    def __init__(self, program, home, args=(), env=None, driven=False, log="run"):
        self.home = home
        self.out_path = os.path.join(home, log + "-stdout.txt")
        self.err_path = os.path.join(home, log + "-stderr.txt")
        environment = dict(os.environ, HOME=home, NO_AT_BRIDGE="1")
        for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
            environment.pop(key, None)
        environment.update(env or {})
        with open(self.out_path, "ab") as out, open(self.err_path, "ab") as err:
            self.proc = subprocess.Popen([program, *args], stdout=out, stderr=err, env=environment,
                                         stdin=subprocess.PIPE if driven else subprocess.DEVNULL)
        self.answers = 0

    def ask(self, request, seconds=60):
        """One request to a driven check program; its answer line."""
        self.proc.stdin.write((request + "\n").encode())
        self.proc.stdin.flush()
        self.answers += 1
        want = self.answers

        def find():
            done = [line for line in self.lines() if line.startswith(("answer ", "snapshot ", "unknown ", "failed "))]
            return done[want - 1] if len(done) >= want else None
        return wait_for(find, seconds, "an answer to " + request[:80]) or ""

    def js(self, body, seconds=60):
        """Runs an async function body in the page; its answer as text."""
        return self.ask("js " + json.dumps(body), seconds).partition(" ")[2]

    def until(self, expression, seconds=60, what=None):
        """Waits until a page expression is true (polled in the page)."""
        answer = self.js("const end = Date.now() + %d; while (Date.now() < end) { if (%s) return 'yes';"
                         " await new Promise((r) => setTimeout(r, 100)); } return 'no';" % (seconds * 1000, expression),
                         seconds + 30)
        return check(answer == "yes", what or ("the page shows " + expression)) 

    def lines(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def line(self, prefix, seconds=60):
        def find():
            for line in self.lines():
                if line.startswith("failed "):
                    return line
                if line.startswith(prefix):
                    return line
            return None
        return wait_for(find, seconds, "'" + prefix + "' from the check program") or ""

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait(self, seconds=20):
        try:
            return self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            check(False, "the desktop ended within %d s" % seconds)
            self.proc.kill()
            return self.proc.wait()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def gdbus(*args):
    done = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=20)
    return done.returncode, done.stdout.strip()


def menu_owner(pid):
    """The session-bus connection of the process that exports the menu, or None."""
    if True:
        _, names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                         "--method", "org.freedesktop.DBus.ListNames")
        for name in re.findall(r"'(:[0-9.]+)'", names):
            code, owner = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
            if code == 0 and owner == "(uint32 %d,)" % pid:
                code, _ = gdbus("--dest", name, "--object-path", MENU_PATH,
                                "--method", "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []")
                if code == 0:
                    return name
        return None


def bus_name_of(pid):
    """The session-bus connection that the process owns (it exports the menu)."""
    return wait_for(lambda: menu_owner(pid), 30, "the menu-bar item on the session bus")


def menu_items(name):
    _, layout = gdbus("--dest", name, "--object-path", MENU_PATH,
                      "--method", "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []")
    return [(int(i), label) for i, label in re.findall(r"<\((\d+), \{[^}]*'label': <'([^']*)'>", layout)], layout


def click(name, item, quits=False):
    """Clicks a menu item. A click that quits may end the process before its
    reply is sent: then the bus answers that the peer left without one, and
    the caller checks the exit instead."""
    done = subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", MENU_PATH, "--method",
                           "com.canonical.dbusmenu.Event", str(item), "clicked", "<int32 0>", "uint32 0"],
                          capture_output=True, text=True, timeout=20)
    left = quits and ("NoReply" in done.stderr or "ServiceUnknown" in done.stderr)
    check(done.returncode == 0 or left,
          "menu item %d clicked (%s)" % (item, done.stdout.strip() or done.stderr.strip()))


def window_state():
    """(window id, map state) of the window "main", or None."""
    return window_state_of(TITLE)


def window_state_of(title):
    done = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    wid = re.search(r"Window id: (0x[0-9a-f]+)", done.stdout)
    state = re.search(r"Map State: (\w+)", done.stdout)
    return (wid.group(1), state.group(1)) if wid and state else None


def request_close(window_id):
    """What a window manager sends for the title bar's close button."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window_id, 16)
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, event.xclient.window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def x11():
    lib = ctypes.cdll.LoadLibrary("libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    lib.XFlush.argtypes = [ctypes.c_void_p]
    lib.XGetImage.restype = ctypes.c_void_p
    lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    lib.XGetPixel.restype = ctypes.c_ulong
    lib.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    return lib


def window_geometry(title):
    """(x, y, width, height) of the window named `title` on the screen."""
    done = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    field = lambda name: int(re.search(name + r":\s+(-?\d+)", done.stdout).group(1))
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"))


def screenshot(title, path):
    """The window's pixels as the X server shows them, written as a PNG."""
    geometry = window_geometry(title)
    if geometry is None:
        return False
    x, y, width, height = geometry
    lib = x11()
    display = lib.XOpenDisplay(None)
    lib.XDefaultRootWindow.restype = ctypes.c_ulong
    lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    image = lib.XGetImage(display, lib.XDefaultRootWindow(display), x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
    rows = []
    for row in range(height):
        line = bytearray(b"\0")
        for col in range(width):
            pixel = lib.XGetPixel(image, col, row)
            line += bytes(((pixel >> 16) & 255, (pixel >> 8) & 255, pixel & 255))
        rows.append(bytes(line))
    lib.XCloseDisplay(display)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))
    return True


def real_click(x, y):
    """A pointer press and release at (x, y) of the screen, as the X server
    delivers a user's."""
    lib = x11()
    xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = lib.XOpenDisplay(None)
    xtst.XTestFakeMotionEvent(display, -1, int(x), int(y), 0)
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    xtst.XTestFakeButtonEvent(display, 1, 0, 30)
    lib.XFlush(display)
    lib.XCloseDisplay(display)


def listening_ports(pid):
    done = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True)
    return [line for line in done.stdout.splitlines() if "pid=%d," % pid in line]


def data_dir(home):
    return os.path.join(home, ".local", "share", IDENTIFIER)


def new_home(root, name):
    home = os.path.join(root, name)
    os.makedirs(home)
    return home


def page_and_window(args, root):
    home = new_home(root, "page")
    snapshot = os.path.join(args.artefacts, "window.png")
    if os.path.exists(snapshot):
        os.remove(snapshot)  # the check below must see this run's
    run = Run(os.path.join(args.bin_dir, "vyr-desktop-windowcheck"), home, ["--snapshot", snapshot])
    try:
        csp = run.line("csp ")
        check(csp == "csp " + POLICY and len(POLICY.encode()) == 154,
              "the page runs under the 154-byte policy, which refuses other hosts (" + csp + ")")
        ipc, _, unknown = run.line("ipc ").partition("|")
        check(ipc.startswith("ipc 200 ") and len(ipc) > len("ipc 200 "),
              "the page reads the dashboard over ipc:// (" + ipc + ")")
        check(unknown == "400 Command get_dashboard  not found", "a name that is no command: " + unknown)
        check(run.line("uri ") == "uri vyr://localhost/index.html", "navigation away from vyr:// is refused")
        check(run.line("snapshot ") == "snapshot 1180x780", "the snapshot shows the window at 1180x780")
        check(os.path.exists(snapshot) and os.path.getsize(snapshot) > 1000, "the snapshot was written to " + snapshot)
        check(run.line("size ") == "size 980x680", "asking for 800x600 leaves 980x680")
        check(run.line("checks done") == "checks done", "the check program finished its checks")
        run.proc.send_signal(signal.SIGTERM)
        check(run.wait() == 0, "SIGTERM ends the desktop with status 0")
    finally:
        run.kill()
    return home


def menu_bar_item(args, root):
    home = new_home(root, "menu")
    run = Run(os.path.join(args.bundle, "vyr-desktop"), home)
    try:
        name = bus_name_of(run.proc.pid)
        if not check(name is not None, "the menu-bar item is exported without a tray host"):
            return
        items, layout = menu_items(name)
        check([label for _, label in items] == ["Show Vyr", "Quit Vyr"],
              "the menu holds exactly Show Vyr, Quit Vyr (" + layout + ")")
        ids = dict((label, item) for item, label in items)
        shown = wait_for(lambda: (window_state() or (None, ""))[1] == "IsViewable" and window_state(), 30,
                         "the window to be shown")
        check(listening_ports(run.proc.pid) == [], "the desktop listens on no port")
        if not shown or len(ids) != 2:
            return
        request_close(shown[0])
        check(wait_for(lambda: window_state()[1] == "IsUnMapped", 10, "the window to hide") is not None,
              "closing the window hides it")
        time.sleep(0.3)  # nothing should bring it back: look once more a moment later
        check(run.proc.poll() is None and window_state()[1] == "IsUnMapped",
              "the process lives on with the window hidden")
        click(name, ids["Show Vyr"])
        again = wait_for(lambda: window_state()[1] == "IsViewable" and window_state(), 10, "the window to show")
        check(again is not None and again[0] == shown[0], "Show Vyr shows the same window again")
        icon = tray_icon(name)
        is_png = os.path.isfile(icon) and open(icon, "rb").read(8) == b"\x89PNG\r\n\x1a\n"
        check(is_png and os.path.dirname(icon) == os.path.realpath(os.path.join(args.bundle, "icons")),
              "the menu-bar item's icon, read from the item, is the package's PNG (%r)" % icon)
        second_start_hands_over(args, home, run.proc.pid, "window hidden")
        second_start_hands_over(args, home, run.proc.pid, "window shown")
        check(run.proc.poll() is None, "the first process runs on")
        click(name, ids["Quit Vyr"], quits=True)
        check(run.wait() == 0, "Quit Vyr ends the desktop with status 0")
    finally:
        run.kill()


def damaged_state(args, root):
    home = new_home(root, "damaged")
    os.makedirs(data_dir(home))
    state = os.path.join(data_dir(home), "state.json")
    damaged = b'{"profileKind": "setup", "sources": [\n'
    with open(state, "wb") as f:
        f.write(damaged)
    run = Run(os.path.join(args.bundle, "vyr-desktop"), home)
    shown = wait_for(lambda: (window_state_of(FAILURE_TITLE) or (None, ""))[1] == "IsViewable" and
                     window_state_of(FAILURE_TITLE), 60, "the message window of the failed start")
    if check(shown is not None, "with a display, the failed start shows a message window"):
        time.sleep(0.5)  # drawn, not only mapped
        picture = os.path.join(args.artefacts, "start-failure.png")
        check(screenshot(FAILURE_TITLE, picture), "the message window is kept as " + picture)
        check(run.proc.poll() is None, "the process waits while the message window is open")
        request_close(shown[0])
    status = run.wait(60)
    err = run.stderr()
    texts = ["Failed to setup app: ", "error encountered during setup hook: ", "Vyr's local state is not valid: "]
    at = [err.find(t) for t in texts]
    check(status == 101, "a damaged state.json ends start-up with 101 (got %s)" % status)
    check(all(a >= 0 for a in at) and at == sorted(at), "the three texts are on stderr in order: " + err.strip())
    with open(state, "rb") as f:
        check(f.read() == damaged, "the damaged state.json is left byte for byte")


def tray_icon(name):
    """The IconName the menu-bar item itself publishes."""
    _, out = gdbus("--dest", name, "--object-path", ITEM_PATH, "--method", "org.freedesktop.DBus.Properties.Get",
                   "org.kde.StatusNotifierItem", "IconName")
    found = re.search(r"<'([^']*)'>", out)
    return found.group(1) if found else ""


def lock_holders(path):
    """The processes with the file open."""
    holders = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
            if any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) == path for fd in fds):
                holders.append(int(pid))
        except OSError:
            pass
    return holders


def second_start_hands_over(args, home, first_pid, what):
    """A later start of the product: it ends with 0 and the running window is shown."""
    state = os.path.join(data_dir(home), "state.json")
    with open(state, "rb") as f:
        before = f.read()
    shown = window_state()
    if shown and shown[1] == "IsViewable":
        request_close(shown[0])
        wait_for(lambda: window_state()[1] == "IsUnMapped", 10, "the window to hide")
    started = time.monotonic()
    second = Run(os.path.join(args.bundle, "vyr-desktop"), home, log="second")
    status = second.wait(30)
    elapsed = time.monotonic() - started
    check(status == 0, "a second start (%s) exits 0, after %.2f s: %s" % (what, elapsed, second.stderr().strip()))
    check(wait_for(lambda: window_state()[1] == "IsViewable", 10, "the first window to show") is not None,
          "the second start showed the running window (%s)" % what)
    lock = os.path.realpath(os.path.join(data_dir(home), "instance.lock"))
    check(lock_holders(lock) == [first_pid], "only the first process holds the state (%s): %s" % (what, lock_holders(lock)))
    with open(state, "rb") as f:
        check(f.read() == before, "the second start left state.json alone (%s)" % what)
    return elapsed


def package_copy(args, root):
    """A package folder of its own around the check program, as the build lays
    one out: Info.plist above the programs, the engine and icons beside them."""
    macos = os.path.join(root, "package", "Vyr", "Contents", "MacOS")
    os.makedirs(macos)
    shutil.copy(os.path.join(os.path.dirname(args.bundle), "Info.plist"), os.path.dirname(macos))
    for program in ("vyr-desktop-windowcheck", "kopia"):
        shutil.copy2(os.path.join(args.bin_dir, program), macos)
    shutil.copytree(os.path.join(args.bundle, "icons"), os.path.join(macos, "icons"))
    return os.path.join(macos, "vyr-desktop-windowcheck")


def replace_file(path, source=None, text=None):
    """What an update's rename does: a new file under the running program's name."""
    fresh = path + ".new"
    if source:
        shutil.copy2(source, fresh)
    else:
        with open(fresh, "w") as f:
            f.write(text)
        os.chmod(fresh, 0o755)
    os.replace(fresh, path)


def page_click(text, within="document"):
    return ("const b = [...%s.querySelectorAll('button')].find((e) => e.textContent.trim() === %s);"
            " if (!b) return 'no button'; b.scrollIntoView({block: 'center'}); b.click(); return 'clicked';"
            % (within, json.dumps(text)))


def restart(args, root):
    """An update whose new program cannot start, then one that can."""
    home = new_home(root, "restart")
    data, env = prepare_protection(args, home, schedule_due=False)
    program = package_copy(args, root)
    run = Run(program, home, ["--drive", "--update", "0.4.12"], env=env, driven=True)
    try:
        if run.line("driving") != "driving":
            return
        run.until("document.body.textContent.includes('VYR 0.4.12 is available')", what="the page offers the update")
        replace_file(program, text="an update that left no program\n")
        check(run.js(page_click("Download and update")) == "clicked", "Download and update is clicked")
        run.until("document.querySelector('.update-alert.error') && document.querySelector('.update-alert.error')"
                  ".textContent.includes(%s)" % json.dumps("VYR could not start the installed application."),
                  what="the page shows that the new program could not start")
        check(run.proc.poll() is None, "the old process runs on")
        backup = run.js("const r = await fetch('ipc://localhost/run_backup', {method: 'POST', body: '{}'});"
                        " return r.status + ' ' + (await r.text()).slice(0, 1);", 180)
        check(backup == "200 [", "a backup after the failed restart runs to its end (%s)" % backup)
        with open(os.path.join(data, "state.json")) as f:
            activity = json.load(f)["activity"]
        check([(a["trigger"], a["status"]) for a in activity][:1] == [("manual", "completed")],
              "it is recorded as completed, not cancelled: %s" % json.dumps(activity)[:300])

        # Now a program that starts: the process becomes the new image and
        # keeps the one-instance lock throughout.
        replace_file(program, source=os.path.join(args.bin_dir, "vyr-desktop-windowcheck"))
        pid = run.proc.pid
        old_name = bus_name_of(pid)
        run.proc.stdin.write(("js " + json.dumps(
            "fetch('ipc://localhost/restart_after_update', {method: 'POST', body: JSON.stringify("
            "{expectedVersion: '0.4.12'})}); return 'sent';") + "\n").encode())
        run.proc.stdin.flush()
        lock = os.path.realpath(os.path.join(data, "instance.lock"))
        check(wait_for(lambda: menu_owner(pid) not in (None, old_name), 60, "the new image on the bus") is not None,
              "the restarted image serves the bus again under the same process")
        check(lock_holders(lock) == [pid], "the new image holds the lock: %s" % lock_holders(lock))
        second_start_hands_over(args, home, pid, "after a restart")
        run.proc.send_signal(signal.SIGTERM)
        check(run.wait() == 0, "the restarted desktop ends on SIGTERM with 0")
    finally:
        run.kill()


def click_on(run, selector, what):
    """A real pointer click at the centre of the element in the window."""
    box = run.js("const e = document.querySelector(%s); if (!e) return 'none';"
                 " const r = e.getBoundingClientRect(); return (r.left + r.width / 2) + ' ' + (r.top + r.height / 2);"
                 % json.dumps(selector))
    geometry = window_geometry(TITLE)
    if not check(box != "none" and geometry is not None, what + " can be clicked (" + box + ")"):
        return False
    x, y = (float(v) for v in box.split())
    real_click(geometry[0] + x, geometry[1] + y)
    return True


def views(args, root):
    """The main views as a user sees them, kept as pictures; the sidebar's
    Settings after the recovery-point browser is closed; a page of another
    origin refused by ipc://."""
    home = new_home(root, "views")
    data, env = prepare_protection(args, home, schedule_due=False)
    restored = os.path.join(home, "Restored")
    os.makedirs(restored)
    run = Run(os.path.join(args.bin_dir, "vyr-desktop-windowcheck"), home,
              ["--drive", "--folder", restored, "--update", "0.4.12"], env=env, driven=True)
    pictures = {}

    def picture(name):
        path = os.path.join(args.artefacts, name)
        check(run.ask("snapshot " + path) == "snapshot 1180x780", "picture " + name + " at 1180x780")
        pictures[name] = path

    try:
        if run.line("driving") != "driving":
            return
        backup = run.js("const r = await fetch('ipc://localhost/run_backup', {method: 'POST', body: '{}'});"
                        " return String(r.status);", 180)
        check(backup == "200", "a backup makes a recovery point (%s)" % backup)
        run.js("document.querySelector('[aria-label=\"Refresh dashboard\"]').click(); return '';")
        run.until("[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Browse')",
                  what="the overview lists the recovery point")
        picture("overview.png")

        run.js(page_click("Browse"))
        run.until("document.querySelector('.browser-modal .entry-row')", what="the browser lists the point's entries")
        run.js(page_click("Restore", "document.querySelector('.browser-modal')"))
        run.until("document.body.textContent.includes('Selective restore complete.')", 60,
                  "the restore answers its success sentence")
        time.sleep(0.3)  # the answer drawn
        picture("browser-restored.png")
        found = [os.path.join(d, f) for d, _, names in os.walk(restored) for f in names if f == "letter.txt"]
        check(len(found) == 1 and open(found[0]).read() == "keep me\n", "the restored file is in the chosen folder")

        # Closed by its close button, then by a press on its backdrop: each
        # time one click on the sidebar's Settings opens settings.
        for how in ("close button", "backdrop"):
            if how == "backdrop":
                run.js("document.querySelector('[aria-label=\"Close settings\"]').click(); return '';")
                run.js(page_click("Browse"))
                run.until("document.querySelector('.browser-modal .entry-row')", what="the browser opens again")
                # A corner of the backdrop, outside the dialog.
                geometry = window_geometry(TITLE)
                real_click(geometry[0] + 8, geometry[1] + geometry[3] - 8)
            else:
                click_on(run, "[aria-label=\"Close recovery browser\"]", "the browser's close button")
            run.until("!document.querySelector('.browser-modal')", 10, "the browser closes by its " + how)
            clicks = 0
            while clicks < 3:
                clicks += 1
                click_on(run, ".settings-button", "the sidebar's Settings")
                opened = run.js("const end = Date.now() + 3000; while (Date.now() < end) {"
                                " if (document.querySelector('.settings-modal')) return 'yes';"
                                " await new Promise((r) => setTimeout(r, 50)); } return 'no';")
                if opened == "yes":
                    break
            check(opened == "yes" and clicks == 1,
                  "after the browser closed by its %s, one click opens settings (took %d)" % (how, clicks))

        run.js(page_click("Check updates", "document.querySelector('.settings-modal')"))
        run.until("document.body.textContent.includes('VYR 0.4.12 is available')", 30, "Check updates answers")
        time.sleep(0.3)
        picture("settings-check-updates.png")

        # A page of another origin reaches ipc:// with a change: 403, and
        # nothing ran.
        other = os.path.join(home, "Other")
        os.makedirs(other)
        status = run.ask("foreign " + json.dumps(
            "fetch('ipc://localhost/add_source', {method: 'POST', mode: 'no-cors', body: JSON.stringify({source: %s})})"
            ".catch(() => {});" % json.dumps(other))).partition(" ")[2]
        check(status == "403", "ipc:// answers a page that is not the app's own with 403 (%s)" % status)
        with open(os.path.join(data, "state.json")) as f:
            check(json.load(f)["sources"] == [os.path.join(home, "Documents")], "and the folder was not added")
        own = run.js("const r = await fetch('ipc://localhost/add_source', {method: 'POST', body: JSON.stringify("
                     "{source: %s})}); return String(r.status);" % json.dumps(other))
        check(own == "200", "the app's own page adds the same folder (%s)" % own)
    finally:
        if run.proc.poll() is not None:
            print("the check program ended with %s: %s" % (run.proc.returncode, run.stderr()[-3000:]))
            print("\n".join(run.lines()[-5:]))
        run.kill()
    print("pictures to look at: " + ", ".join(sorted(pictures.values())))


def engine_children(pid):
    done = subprocess.run(["pgrep", "-P", str(pid), "-f", "snapshot create"], capture_output=True, text=True)
    return done.stdout.split()


def prepare_protection(args, home, schedule_due):
    """A repository of the engine stand-in and one protected folder; the
    schedule due at once, or off. Answers the data folder and the
    environment the desktop needs for the stand-in."""
    data = data_dir(home)
    engine_config = os.path.join(data, "kopia", "repository.config")
    os.makedirs(os.path.dirname(engine_config))
    repository = os.path.join(home, "repository")
    source = os.path.join(home, "Documents")
    os.makedirs(source)
    with open(os.path.join(source, "letter.txt"), "w") as f:
        f.write("keep me\n")
    stand_in = os.path.join(args.bin_dir, "kopia")
    # The stand-in keeps the passphrase in a file standing for the keyring.
    keyring = {"VYR_FAKE_KOPIA_KEYRING": os.path.join(home, "keyring.json")}
    env = dict(os.environ, KOPIA_PASSWORD="a passphrase for trying", **keyring)
    subprocess.run([stand_in, "repository", "create", "filesystem", "--path=" + repository,
                    "--persist-credentials", "--use-keyring", "--no-check-for-updates",
                    "--config-file=" + engine_config,
                    "--disable-file-logging", "--no-progress"], env=env, check=True, capture_output=True)
    state = {
        "profileKind": "setup", "repositoryPath": repository, "sources": [source], "exclusions": [],
        "retention": {"preset": "balanced", "keepLatest": 10, "keepHourly": 24, "keepDaily": 14,
                      "keepWeekly": 8, "keepMonthly": 12, "keepAnnual": 3},
        "secondaryRepositoryPath": None, "lastReplication": None, "cloudReplica": None,
        "business": {"deviceId": "mac-1-1", "organizationName": None, "policyRevision": "local-1"},
        "lastVerification": None,
        "schedule": {"enabled": schedule_due, "intervalMinutes": 60, "verifyAfterBackup": False,
                     "nextRunAt": "2020-01-01T00:00:00+00:00"},
        "activity": []}
    with open(os.path.join(data, "state.json"), "w") as f:
        json.dump(state, f)
    return data, keyring


def scheduled_backup_cut_off(args, root, how):
    """A due scheduled backup against a slow engine, ended by `how`."""
    home = new_home(root, "scheduled-" + how)
    data, keyring = prepare_protection(args, home, schedule_due=True)
    engine_config = os.path.join(data, "kopia", "repository.config")
    rules = os.path.join(home, "rules.jsonl")
    with open(rules, "w") as f:
        f.write(json.dumps({"words": "snapshot create", "delayMs": 60000}) + "\n")

    run = Run(os.path.join(args.bin_dir, "vyr-desktop-windowcheck"), home, ["--scheduler-ms", "50"],
              env={"VYR_FAKE_KOPIA_RULES": rules, **keyring})
    try:
        children = wait_for(lambda: engine_children(run.proc.pid), 60, "the scheduled backup's engine")
        if not check(bool(children), "the scheduled backup runs the engine (%s)" % how):
            return
        if how == "menu":
            name = bus_name_of(run.proc.pid)
            quit_item = [item for item, label in menu_items(name)[0] if label == "Quit Vyr"]
            if not check(len(quit_item) == 1, "the menu has its Quit Vyr item"):
                return
            click(name, quit_item[0], quits=True)
        else:
            run.proc.send_signal(signal.SIGTERM)
        check(run.wait() == 0, "quitting by %s during the backup ends with status 0" % how)
        alive = subprocess.run(["pgrep", "-f", engine_config], capture_output=True, text=True).stdout.split()
        check(alive == [], "no engine process is left after quitting by %s" % how)
        with open(os.path.join(data, "state.json")) as f:
            activity = json.load(f)["activity"]
        check(len(activity) == 1 and activity[0]["trigger"] == "scheduled" and activity[0]["status"] == "cancelled",
              "the scheduled job is recorded as cancelled: %s" % json.dumps(activity))
    finally:
        run.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--only", help="run only the scenarios whose names hold this text")
    args = parser.parse_args()
    os.makedirs(args.artefacts, exist_ok=True)
    root = tempfile.mkdtemp(prefix="vyr-window-")
    try:
        scenarios = (page_and_window, menu_bar_item, views, restart, damaged_state)
        for scenario in scenarios:
            if args.only and args.only not in scenario.__name__:
                continue
            try:
                scenario(args, root)
            except Exception as e:  # one scenario's breakage must not hide the others'
                check(False, "%s stopped: %r" % (scenario.__name__, e))
        if not args.only or args.only in "scheduled_backup_cut_off":
            scheduled_backup_cut_off(args, root, "menu")
            scheduled_backup_cut_off(args, root, "signal")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("window checks: %d failed" % len(failures) + "".join("\n  " + f for f in failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
