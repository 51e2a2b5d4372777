#!/usr/bin/env python3
"""The real window under Xvfb, in a private D-Bus session:

    xvfb-run -a dbus-run-session -- python3 window_test.py \\
        --bin-dir BUILD/bin --bundle BUILD/Vyr/Contents/MacOS --artefacts DIR

Every run has a temporary HOME. The product binary answers for the menu-bar
item (read and clicked over D-Bus as a tray host would), closing and showing
the window, the quit paths, listening ports and a damaged state file; the
check program (the same host) for the page over vyr:// and ipc://, the
snapshot and the minimum size, and for a scheduled backup cut off by a quit.
The snapshot is kept in DIR as window.png.
"""
import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

POLICY = ("default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' asset: "
          "http://asset.localhost; style-src 'self' 'unsafe-inline'; font-src 'self'")
TITLE = "VYR \u2014 Recovery assurance"
MENU_PATH = "/org/ayatana/NotificationItem/vyr_desktop/Menu"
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

    def __init__(self, program, home, args=(), env=None):
        self.home = home
        self.out_path = os.path.join(home, "stdout.txt")
        self.err_path = os.path.join(home, "stderr.txt")
        environment = dict(os.environ, HOME=home, NO_AT_BRIDGE="1")
        for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
            environment.pop(key, None)
        environment.update(env or {})
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([program, *args], stdout=out, stderr=err, env=environment,
                                         stdin=subprocess.DEVNULL)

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


def bus_name_of(pid):
    """The session-bus connection that the process owns (it exports the menu)."""
    def find():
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
    return wait_for(find, 30, "the menu-bar item on the session bus")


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
    done = subprocess.run(["xwininfo", "-name", TITLE], capture_output=True, text=True)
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
    status = run.wait(60)
    err = run.stderr()
    texts = ["Failed to setup app: ", "error encountered during setup hook: ", "Vyr's local state is not valid: "]
    at = [err.find(t) for t in texts]
    check(status == 101, "a damaged state.json ends start-up with 101 (got %s)" % status)
    check(all(a >= 0 for a in at) and at == sorted(at), "the three texts are on stderr in order: " + err.strip())
    with open(state, "rb") as f:
        check(f.read() == damaged, "the damaged state.json is left byte for byte")


def engine_children(pid):
    done = subprocess.run(["pgrep", "-P", str(pid), "-f", "snapshot create"], capture_output=True, text=True)
    return done.stdout.split()


def scheduled_backup_cut_off(args, root, how):
    """A due scheduled backup against a slow engine, ended by `how`."""
    home = new_home(root, "scheduled-" + how)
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
        "schedule": {"enabled": True, "intervalMinutes": 60, "verifyAfterBackup": False,
                     "nextRunAt": "2020-01-01T00:00:00+00:00"},
        "activity": []}
    with open(os.path.join(data, "state.json"), "w") as f:
        json.dump(state, f)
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
    args = parser.parse_args()
    os.makedirs(args.artefacts, exist_ok=True)
    root = tempfile.mkdtemp(prefix="vyr-window-")
    try:
        page_and_window(args, root)
        menu_bar_item(args, root)
        damaged_state(args, root)
        scheduled_backup_cut_off(args, root, "menu")
        scheduled_backup_cut_off(args, root, "signal")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("window checks: %d failed" % len(failures) + "".join("\n  " + f for f in failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
