#!/usr/bin/env python3
"""Checks a release zip and its symbols zip as an operator would receive them: unpacks both and
looks at every file with a PE reader of its own, then runs the shipped tools under Wine.

Run as: package_test.py --dist DIR --arch win32|win64 --version X.Y.Z --dll NAME
                        --program NAME:ARCH [--program ...] --lookup NAME --wine-run PATH --prefix DIR
                        [unittest arguments]
"""

import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

CONFIG = None
MACHINES = {"win32": 0x014C, "win64": 0x8664}
SIZE_LIMIT = 400 * 1024
RT_VERSION = 16
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD
# The key the DLL reads its settings from, as it is written in its code (UTF-16).
SETTINGS_KEY = "SOFTWARE\\Veltrano\\Ardentia"
# What both zips hold besides the binaries, byte for byte the same in each.
# The pages of docs/ that an operator reads; they link to each other only.
OPERATOR_PAGES = ["docs/configuring.md", "docs/live-state.md", "docs/operating.md", "docs/tools.md"]
DOCUMENTS = ["LICENSE", "README.md"] + OPERATOR_PAGES
GUIDE = "README.md"
GUIDE_LIMIT = 8 * 1024
SETTINGS_FOLDER = "settings/"


def guide_settings(text):
    """The registry values that the guide's settings table names, in its order."""
    return re.findall(r"^\| `(\w+)` = [^|]+\|", text, re.MULTILINE)


def settings_files(names):
    return sorted(SETTINGS_FOLDER + "%s-%s.cmd" % (name, state) for name in names for state in ("on", "off"))


class PeImage:
    """The parts of a PE file this test looks at: machine, link time, sections, resources."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, count, self.timestamp, symbols_at, symbol_count, optional_size,
         _) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + {0x10B: 96, 0x20B: 112}[magic]
        self.import_rva = struct.unpack_from("<I", data, directories + 1 * 8)[0]
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
        strings = symbols_at + symbol_count * 18 if symbols_at else None
        self.sections = []
        for i in range(count):
            at = optional + optional_size + i * 40
            raw_name = data[at:at + 8].rstrip(b"\0").decode("ascii")
            if raw_name.startswith("/"):
                # A long name lives in the string table after the symbols.
                if strings is None:
                    raise ValueError("section name %s without a string table" % raw_name)
                start = strings + int(raw_name[1:])
                raw_name = data[start:data.index(b"\0", start)].decode("ascii")
            vsize, rva, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((raw_name, rva, vsize, raw_at, raw_size))

    def section(self, name):
        for section in self.sections:
            if section[0] == name:
                return self.data[section[3]:section[3] + min(section[2], section[4])]
        return None

    def offset_of(self, rva):
        for _, start, vsize, raw_at, raw_size in self.sections:
            if start <= rva < start + max(vsize, raw_size):
                return raw_at + rva - start
        raise ValueError("RVA %#x lies in no section" % rva)

    def imports(self):
        """The names of the DLLs this image imports from."""
        names = []
        at = self.offset_of(self.import_rva) if self.import_rva else None
        while at is not None:
            name_rva = struct.unpack_from("<I", self.data, at + 12)[0]
            if name_rva == 0:
                break
            start = self.offset_of(name_rva)
            names.append(self.data[start:self.data.index(b"\0", start)].decode("ascii"))
            at += 20
        return names

    def version_resource(self):
        """The bytes of the first RT_VERSION resource, or None."""
        if not self.resource_rva:
            return None
        base = self.offset_of(self.resource_rva)

        def entries(directory):
            named, ids = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + ids):
                yield struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)

        for ident, target in entries(0):
            if ident == RT_VERSION and target & 0x80000000:
                level = target & 0x7FFFFFFF
                # Name, then language: take the first of each.
                for _ in range(2):
                    _, target = next(entries(level))
                    level = target & 0x7FFFFFFF
                rva, size = struct.unpack_from("<II", self.data, base + level)
                at = self.offset_of(rva)
                return self.data[at:at + size]
        return None


def parse_version_block(data, at=0):
    """One VS_VERSIONINFO-style block: (key, value, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    p = at + 6
    key_end = p
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[p:key_end].decode("utf-16-le")
    p = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[p:p + value_bytes]
    if kind == 1:
        value = value.decode("utf-16-le").rstrip("\0")
    p = (p + value_bytes + 3) & ~3
    children = []
    while p < end:
        child, p = parse_version_block(data, p)
        children.append(child)
        p = (p + 3) & ~3
    return (key, value, children), end


def version_strings(resource):
    """The fixed version numbers and the first string table of a version resource."""
    (key, fixed, children), _ = parse_version_block(resource)
    if key != "VS_VERSION_INFO":
        raise ValueError("version resource keyed %r" % key)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIIIII", fixed)
    if signature != FIXED_FILE_INFO_SIGNATURE:
        raise ValueError("no VS_FIXEDFILEINFO")
    numbers = {
        "file": (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF),
        "product": (product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF),
    }
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo" and tables:
            strings = {name: value for name, value, _ in tables[0][2]}
    return numbers, strings


def debug_link(image):
    """(file name, CRC-32) from a .gnu_debuglink section, or None."""
    section = image.section(".gnu_debuglink")
    if section is None:
        return None
    name_end = section.index(b"\0")
    crc_at = (name_end + 1 + 3) & ~3
    return section[:name_end].decode("ascii"), struct.unpack_from("<I", section, crc_at)[0]


class Unpacked:
    """A zip unpacked into a temporary folder: its names, and the files below its one folder."""

    def __init__(self, path):
        self.path = path
        self.folder = tempfile.TemporaryDirectory(prefix="dnsgate-package-")
        with zipfile.ZipFile(path) as archive:
            self.infos = archive.infolist()
            archive.extractall(self.folder.name)
        tops = {info.filename.split("/")[0] for info in self.infos}
        self.top = tops.pop() if len(tops) == 1 else None
        self.files = sorted(info.filename.split("/", 1)[1] for info in self.infos
                            if not info.is_dir() and "/" in info.filename)

    def file_path(self, name):
        return os.path.join(self.folder.name, self.top, name)

    def read(self, name):
        with open(self.file_path(name), "rb") as f:
            return f.read()


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        base = "dnsgate-%s-%s" % (CONFIG.version, CONFIG.arch)
        for zip_name in (base + ".zip", base + "-symbols.zip"):
            path = os.path.join(CONFIG.dist, zip_name)
            if not os.path.isfile(path):
                raise AssertionError("%s is missing: run scripts/package first" % path)
        cls.base = base
        cls.release = Unpacked(os.path.join(CONFIG.dist, base + ".zip"))
        cls.symbols = Unpacked(os.path.join(CONFIG.dist, base + "-symbols.zip"))
        cls.binaries = dict(CONFIG.programs)
        cls.binaries[CONFIG.dll] = CONFIG.arch

    @classmethod
    def tearDownClass(cls):
        cls.release.folder.cleanup()
        cls.symbols.folder.cleanup()

    def image(self, name):
        return PeImage(self.release.read(name))

    def test_release_holds_exactly_the_shipped_files_in_one_folder(self):
        self.assertEqual(self.release.top, CONFIG.folder, [i.filename for i in self.release.infos])
        settings = guide_settings(self.release.read(GUIDE).decode("utf-8"))
        self.assertTrue(settings, "the guide has no settings table")
        expected = sorted(list(self.binaries) + DOCUMENTS + settings_files(settings))
        self.assertEqual(self.release.files, expected)

    def test_symbols_hold_one_debug_file_per_binary(self):
        # The same folder as the release: unpacked over it, each debug file lies beside its
        # binary, where a debugger follows the debug link.
        self.assertEqual(self.symbols.top, CONFIG.folder)
        self.assertEqual(self.symbols.files, sorted(name + ".debug" for name in self.binaries))

    def test_every_binary_is_of_its_architecture(self):
        for name, arch in self.binaries.items():
            with self.subTest(name):
                self.assertEqual(self.image(name).machine, MACHINES[arch])

    def test_every_binary_carries_the_project_version(self):
        expected_numbers = tuple(int(part) for part in CONFIG.version.split(".")) + (0,)
        for name in self.binaries:
            with self.subTest(name):
                resource = self.image(name).version_resource()
                self.assertIsNotNone(resource, "no version resource")
                numbers, strings = version_strings(resource)
                self.assertEqual(numbers["file"], expected_numbers)
                self.assertEqual(numbers["product"], expected_numbers)
                self.assertEqual(strings.get("FileVersion"), CONFIG.version)
                self.assertEqual(strings.get("ProductVersion"), CONFIG.version)
                self.assertEqual(strings.get("ProductName"), "dnsgate")
                self.assertEqual(strings.get("OriginalFilename"), name)
                self.assertTrue(strings.get("FileDescription"), "no FileDescription")
                # A file it names is one of this zip, of this width.
                for named in re.findall(r"[\w-]+\.(?:exe|dll)", strings["FileDescription"]):
                    self.assertIn(named, self.binaries, strings["FileDescription"])

    def test_binaries_are_stripped_and_link_to_their_debug_files(self):
        for name in self.binaries:
            with self.subTest(name):
                image = self.image(name)
                debug = [s[0] for s in image.sections if s[0].startswith((".debug", ".zdebug"))]
                self.assertEqual(debug, [])
                link = debug_link(image)
                self.assertIsNotNone(link, "no debug link")
                self.assertEqual(link[0], name + ".debug")
                debug_data = self.symbols.read(name + ".debug")
                self.assertEqual(zlib.crc32(debug_data), link[1], "the debug link's CRC-32")
                self.assertIn(".debug_info", [s[0] for s in PeImage(debug_data).sections])

    def test_no_binary_name_stands_for_the_other_architecture_too(self):
        # Both zips unpacked into one folder must not overwrite a program with one of the
        # other width under the same name.
        other_arch = "win64" if CONFIG.arch == "win32" else "win32"
        other_path = os.path.join(CONFIG.dist, "dnsgate-%s-%s.zip" % (CONFIG.version, other_arch))
        self.assertTrue(os.path.isfile(other_path), "%s is missing: run scripts/package" % other_path)
        with zipfile.ZipFile(other_path) as other:
            others = {info.filename.split("/", 1)[-1]: info for info in other.infolist()}
            for name in self.binaries:
                if name in others:
                    with self.subTest(name):
                        other_machine = PeImage(other.read(others[name])).machine
                        self.assertEqual(other_machine, self.image(name).machine,
                                         "%s names a program of each width" % name)

    def test_binaries_need_system_dlls_only(self):
        # The runtime is linked in: an operator copies the files and nothing else. What a
        # binary imports must be a DLL that Windows itself has (here: the prefix's system
        # folder of that width).
        folders = {"win32": "syswow64", "win64": "system32"}
        for name, arch in self.binaries.items():
            with self.subTest(name):
                system = os.path.join(CONFIG.prefix, "drive_c", "windows", folders[arch])
                present = {entry.lower() for entry in os.listdir(system)}
                imports = self.image(name).imports()
                self.assertIn("kernel32.dll", [dll.lower() for dll in imports])
                self.assertEqual([dll for dll in imports if dll.lower() not in present], [])

    def test_dll_stays_small(self):
        self.assertLess(len(self.release.read(CONFIG.dll)), SIZE_LIMIT)

    def test_contents_carry_nothing_of_the_machine_or_the_time_they_were_built_on(self):
        for name in self.binaries:
            with self.subTest(name):
                self.assertEqual(self.image(name).timestamp, 0, "link time in the PE header")
        for unpacked in (self.release, self.symbols):
            times = {info.date_time for info in unpacked.infos}
            self.assertEqual(len(times), 1, "%s: entries of several times" % unpacked.path)
        checkout = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        for name in self.symbols.files:
            with self.subTest(name):
                self.assertNotIn(checkout.encode(), self.symbols.read(name))

    def test_settings_files_name_the_key_the_dll_reads(self):
        self.assertIn(SETTINGS_KEY.encode("utf-16-le"), self.release.read(CONFIG.dll))
        names = [name for name in self.release.files if name.startswith(SETTINGS_FOLDER)]
        self.assertTrue(names)
        for name in names:
            with self.subTest(name):
                text = self.release.read(name)
                self.assertNotIn(b"\n", text.replace(b"\r\n", b""), "cmd files end lines with CRLF")
                lines = text.decode("ascii").split("\r\n")
                self.assertEqual(lines[0], "@echo off")
                self.assertIn('set "key=HKLM\\%s"' % SETTINGS_KEY, lines)
                value = re.match(r"settings/(\w+)-(on|off)\.cmd$", name).group(1)
                # One write for the machine-wide value, and one for a program's where the
                # setting may be set per program; reg's own words are never shown (the file says
                # what came of it).
                commands = [line for line in lines if line.startswith(("reg add", "reg delete"))]
                per_program = any("Programs\\%~nx1" in line for line in lines)
                self.assertEqual(len(commands), 2 if per_program else 1, lines)
                for command in commands:
                    self.assertIn(" /v %s " % value, command)
                    self.assertTrue(command.endswith(" /f /reg:32 >nul 2>&1"), command)
                self.assertTrue(all(line.endswith(">nul 2>&1") for line in lines if line.startswith("reg ")), lines)

    def test_both_zips_share_one_folder_and_the_same_bytes(self):
        # Unpacking the other width's zip over this one changes no file: what both hold is the
        # same, the symbols included.
        other_arch = "win64" if CONFIG.arch == "win32" else "win32"
        for suffix, unpacked in ((".zip", self.release), ("-symbols.zip", self.symbols)):
            other_path = os.path.join(CONFIG.dist, "dnsgate-%s-%s%s" % (CONFIG.version, other_arch, suffix))
            self.assertTrue(os.path.isfile(other_path), "%s is missing: run scripts/package" % other_path)
            with zipfile.ZipFile(other_path) as other:
                tops = {info.filename.split("/")[0] for info in other.infolist()}
                self.assertEqual(tops, {CONFIG.folder}, other_path)
                others = {info.filename.split("/", 1)[1]: info for info in other.infolist()
                          if not info.is_dir()}
                shared = [name for name in unpacked.files if name in others]
                for name in shared:
                    with self.subTest(name):
                        self.assertEqual(other.read(others[name]), unpacked.read(name),
                                         "%s differs between the zips" % name)
                if suffix == ".zip":
                    # The documents and settings files serve both widths, so both hold them.
                    ours = {name for name in unpacked.files if name not in self.binaries}
                    theirs = {name for name in others if not name.endswith((".exe", ".dll"))}
                    self.assertEqual(ours, theirs)
                    self.assertIn("logview.exe", shared, "one viewer serves both widths")

    def test_guide_is_short_and_names_every_file_and_setting(self):
        data = self.release.read(GUIDE)
        self.assertLessEqual(len(data), GUIDE_LIMIT)
        text = data.decode("utf-8")
        self.assertTrue(text.startswith("# dnsgate %s" % CONFIG.version), text[:80])
        # Both widths' binaries, whichever zip the guide came from.
        for name in ("dnsgate.dll", "dnsgate64.dll", "dnsgate-run.exe", "dnsgate-run64.exe", "lookup.exe",
                     "lookup64.exe", "logview.exe", "SHA256SUMS", "docs\\"):
            self.assertIn("`%s`" % name, text)
        for page in OPERATOR_PAGES:
            self.assertIn("`%s`" % page.split("/")[1], text)
        for name in self.binaries:
            self.assertIn("`%s`" % name, text)
        # Every table row has its six cells, and the environment variables of the settings the
        # DLL reads from the environment are the ones it carries.
        rows = [line for line in text.splitlines() if re.match(r"^\| `\w+` = [^|]+\|", line)]
        dll = self.release.read(CONFIG.dll)
        for row in rows:
            with self.subTest(row.split("|")[1].strip()):
                cells = [cell.strip() for cell in row.strip("|").split("|")]
                self.assertEqual(len(cells), 6, row)
                variable = re.match(r"^`(\w+)=", cells[2])
                if variable:
                    self.assertIn(variable.group(1).encode("utf-16-le"), dll)
                self.assertIn(cells[0].split("`")[1].encode("utf-16-le"), dll)
                self.assertIn(cells[3], ("yes", "no"))

    def test_guide_names_every_launcher_option_and_what_may_be_left(self):
        text = self.release.read(GUIDE).decode("utf-8")
        synopsis = text[text.index("dnsgate-run.exe [--dll PATH]"):]
        synopsis = synopsis[:synopsis.index("```")]
        launcher = [name for name in CONFIG.programs if name.startswith("dnsgate-run")][0]
        usage = self.wine(self.release.file_path(launcher), "--help").stdout
        options = sorted(set(re.findall(r"^  (--[a-z-]+)", usage, re.MULTILINE)) - {"--help", "--version", "--"})
        self.assertTrue(options, usage)
        for option in options:
            self.assertIn("[" + option, synopsis)
        self.assertIn("--share-streak", text[text.index("never meets a streak"):])
        removal = text[text.index("## Remove it"):]
        for left in ("%TEMP%\\dnsgate.streak.v2", "Programs\\<name>", "ErrLogFile.log"):
            self.assertIn(left, removal)
        self.assertNotIn("nothing in this release writes one", text)

    def test_operator_pages_link_only_to_what_the_zip_holds(self):
        for page in OPERATOR_PAGES:
            text = self.release.read(page).decode("utf-8")
            with self.subTest(page):
                self.assertTrue(text.startswith("# "), text[:80])
                for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", text):
                    if re.match(r"^[a-z]+:", target):
                        continue  # a web address
                    linked = os.path.normpath(os.path.join(os.path.dirname(page), target)).replace(os.sep, "/")
                    self.assertIn(linked, self.release.files, "%s links to %s" % (page, target))

    def test_configuring_page_has_the_guides_settings_table(self):
        guide = self.release.read(GUIDE).decode("utf-8")
        page = self.release.read("docs/configuring.md").decode("utf-8")
        rows = [line for line in guide.splitlines() if re.match(r"^\| `\w+` = [^|]+\|", line)]
        self.assertTrue(rows)
        for row in rows:
            self.assertIn(row + "\n", page)

    def test_tools_name_their_own_file_in_the_usage(self):
        for name in CONFIG.programs:
            with self.subTest(name):
                result = self.wine(self.release.file_path(name), "-?")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertTrue(result.stdout.startswith("usage: %s " % name), result.stdout[:200])

    def test_checksums_list_every_zip_of_dist(self):
        with open(os.path.join(CONFIG.dist, "SHA256SUMS")) as sums:
            lines = sums.read().splitlines()
        listed = {}
        for line in lines:
            found = re.match(r"^([0-9a-f]{64})  (\S+)$", line)
            self.assertIsNotNone(found, line)
            listed[found.group(2)] = found.group(1)
        zips = sorted(name for name in os.listdir(CONFIG.dist) if name.endswith(".zip"))
        self.assertEqual(sorted(listed), zips)
        for name in zips:
            with self.subTest(name):
                with open(os.path.join(CONFIG.dist, name), "rb") as archive:
                    self.assertEqual(hashlib.sha256(archive.read()).hexdigest(), listed[name])

    def wine(self, *args):
        return subprocess.run([CONFIG.wine_run] + list(args), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def test_lookup_host_loads_the_shipped_dll_and_resolves(self):
        dll = "Z:" + self.release.file_path(CONFIG.dll).replace("/", "\\")
        result = self.wine(self.release.file_path(CONFIG.lookup), "--gate", dll, "localhost")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("gate loaded (%s)" % dll, result.stdout)
        self.assertIn("summary lookups=1 answered=1", result.stdout)

    def test_tools_print_the_project_version(self):
        for name in CONFIG.programs:
            with self.subTest(name):
                result = self.wine(self.release.file_path(name), "--version")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertRegex(result.stdout, r"^%s \(dnsgate\) %s\r?\n" % (re.escape(name), re.escape(CONFIG.version)))


def main():
    global CONFIG
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", required=True)
    parser.add_argument("--arch", required=True, choices=sorted(MACHINES))
    parser.add_argument("--version", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--program", action="append", default=[], type=lambda s: tuple(s.split(":")))
    parser.add_argument("--lookup", required=True, help="the lookup host among the programs")
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True, help="the Wine prefix that wine-run uses")
    CONFIG, rest = parser.parse_known_args()
    CONFIG.programs = dict(CONFIG.program)
    CONFIG.folder = "dnsgate-%s" % CONFIG.version
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
