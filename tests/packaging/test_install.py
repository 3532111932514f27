"""The install layout: cmake --install into a DESTDIR, with the prefix a
package uses and with another one, puts exactly the programs, pages,
completion, udev rule, documents and the device library (with its headers
and pkg-config file) where a Debian system looks for them, and the
installed programs run from there without the source tree."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("UPDATER_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("UPDATER_BUILD_DIR", os.path.join(SOURCE, "build"))

PROGRAMS = ["bin/updater", "bin/corvantis-sim", "bin/update-server", "bin/make-bird", "bin/corvantis-share-device"]
FILES = ["share/man/man1/updater.1", "share/man/man1/corvantis-sim.1", "share/man/man1/update-server.1",
         "share/man/man1/make-bird.1", "share/bash-completion/completions/updater",
         "lib/udev/rules.d/70-corvantis.rules", "share/metainfo/com.velquire.updater.metainfo.xml",
         "share/doc/updater/README.md", "share/doc/updater/changelog", "share/doc/updater/examples/discover.cpp",
         "share/doc/updater/examples/share-device.cpp"]
LIBDIR = os.environ.get("UPDATER_INSTALL_LIBDIR", "lib")
HEADERS = ["device/Link.h", "device/Module.h", "device/Entity.h", "common/vError.h", "common/vLinkSpecifier.h",
           "common/vPacket.h", "common/vDiscovery.h", "common/vDefs.h", "common/vVersion.h",
           "common/vCurve.h"]
LIBRARY = os.path.join(LIBDIR, "libcorvantis.so.1.0.0")
# The run-time name (SONAME) and the development link point at the library.
LINKS = {os.path.join(LIBDIR, "libcorvantis.so.1"): "libcorvantis.so.1.0.0",
         os.path.join(LIBDIR, "libcorvantis.so"): "libcorvantis.so.1"}
DATA = FILES + [os.path.join("include/corvantis", h) for h in HEADERS] + [os.path.join(LIBDIR, "pkgconfig/corvantis.pc")]


def install(destdir, prefix):
    env = dict(os.environ, DESTDIR=destdir)
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(r.stdout)


def tree(root):
    found = set()
    for base, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(base, name), root))
    return found


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, **kw)


class Install(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="updater-install.")
        # Away from the source tree, so that nothing installed can lean on it.
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.tmp,
                    "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_prefixes(self):
        for prefix in ("/usr", "/opt/corvantis"):
            with self.subTest(prefix=prefix):
                root = os.path.join(self.tmp, "root" + prefix.replace("/", "-"))
                install(root, prefix)
                base = prefix.lstrip("/")
                self.assertEqual(tree(root), {os.path.join(base, f) for f in PROGRAMS + DATA + [LIBRARY] + list(LINKS)})
                for f in PROGRAMS:
                    mode = os.lstat(os.path.join(root, base, f)).st_mode
                    self.assertEqual(stat.S_IMODE(mode), 0o755, f)
                # Shared libraries are not executables (Debian policy; CMake follows it here).
                for f in DATA + [LIBRARY]:
                    mode = os.lstat(os.path.join(root, base, f)).st_mode
                    self.assertEqual(stat.S_IMODE(mode), 0o644, f)
                for link, target in LINKS.items():
                    self.assertEqual(os.readlink(os.path.join(root, base, link)), target)
                r = run(["objdump", "-p", os.path.join(root, base, LIBRARY)], text=True)
                self.assertRegex(r.stdout, r"SONAME\s+libcorvantis\.so\.1\n")
                with open(os.path.join(root, base, "share/doc/updater/changelog"), encoding="utf-8") as f:
                    self.assertRegex(f.readline(), r"^updater \([0-9.]+\) ")

    def test_library_headers_and_pkg_config(self):
        """The installed corvantis.pc points into the install root, and every
        installed header compiles on its own (twice over: guarded) with the
        library's include folder alone: no header of the tree, nor of the
        libraries below, is needed."""
        root = os.path.join(self.tmp, "root")
        install(root, "/usr")
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(root, "usr", LIBDIR, "pkgconfig"))
        r = run(["pkg-config", "--cflags", "--libs", "corvantis"], env=env, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        flags = r.stdout.split()
        self.assertIn("-lcorvantis", flags)
        include = [f[2:] for f in flags if f.startswith("-I") and f.endswith("/include/corvantis")]
        self.assertEqual(len(include), 1, flags)
        self.assertEqual(os.path.realpath(include[0]), os.path.join(root, "usr/include/corvantis"))
        libdirs = [os.path.realpath(f[2:]) for f in flags if f.startswith("-L")]
        self.assertEqual(libdirs, [os.path.join(root, "usr", LIBDIR)])
        r = run(["pkg-config", "--modversion", "corvantis"], env=env, text=True)
        self.assertRegex(r.stdout, r"^[0-9]+\.[0-9]+\.[0-9]+$")
        for header in HEADERS:
            with self.subTest(header=header):
                probe = os.path.join(self.tmp, "probe.cpp")
                with open(probe, "w", encoding="utf-8") as f:
                    f.write('#include "%s"\n#include "%s"\n' % (header, header))
                r = run(["c++", "-std=c++17", "-fsyntax-only", "-I" + include[0], probe], text=True)
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_installed_programs_run(self):
        root = os.path.join(self.tmp, "root")
        install(root, "/usr")
        bin_dir = os.path.join(root, "usr", "bin")
        r = run([os.path.join(bin_dir, "updater"), "-h"], env=self.env, cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Application Usage:", r.stderr)
        self.assertIn(b"Sample usage:", r.stderr)
        r = run([os.path.join(bin_dir, "corvantis-sim"), "--help"], env=self.env, cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"usage: corvantis-sim", r.stdout)
        for tool, usage in (("update-server", b"usage: update-server"), ("make-bird", b"usage: make-bird")):
            r = run([os.path.join(bin_dir, tool), "--help"], env=self.env, cwd=self.tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(usage, r.stdout)
        r = run([os.path.join(bin_dir, "make-bird"), "-o", "-", "--firmware-size", "64"], env=self.env,
                cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout[:6], b"bird\x01\x01")


if __name__ == "__main__":
    unittest.main(verbosity=2)
