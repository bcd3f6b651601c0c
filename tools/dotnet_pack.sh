#!/usr/bin/env bash
# Writes dist/DesktopNativeHelpers.<version>.nupkg (or into <dir>): the library of packages/dotnet
# compiled with Debian's mcs against mscorlib 4.x, its XML documentation, both programs of each
# architecture under runtimes/<rid>/native/, the build files, the README and the package's OPC
# parts. The same sources give the same bytes, with or without git: fixed time stamps, a fixed
# entry order, and the assembly's module id made from its own content.
# Usage: [PROGRAMS_DIR=<dir>] tools/dotnet_pack.sh [<dir>]; PROGRAMS_DIR holds the programs laid
# out as in dist/ (x64 at the top, ARM64 in arm64/), e.g. the signed copies of `make sign`.
source "$(dirname "$0")/pack_lib.sh"
programs=${PROGRAMS_DIR:-dist}
pack_stage "$PWD/build/dotnet-package"
pkg=packages/dotnet
cat >"$stage/AssemblyInfo.cs" <<EOF
using System.Reflection;
[assembly: AssemblyTitle("DesktopNativeHelpers")]
[assembly: AssemblyDescription("The foreground probe and the key watcher of the desktop native helpers, each in a kill-on-close job")]
[assembly: AssemblyCompany("The desktop native helpers authors")]
[assembly: AssemblyProduct("DesktopNativeHelpers")]
[assembly: AssemblyCopyright("Copyright (c) 2026 The desktop native helpers authors")]
[assembly: AssemblyVersion("$version.0")]
[assembly: AssemblyFileVersion("$version.0")]
[assembly: AssemblyInformationalVersion("$version")]
EOF
# Every public member has its documentation: a missing one is an error (CS1591), as is any warning.
# The sources in a fixed order, so the output does not depend on the directory's.
mapfile -t sources < <(find "$pkg/src" -name '*.cs' | LC_ALL=C sort)
mcs -target:library -optimize+ -warn:4 -warnaserror+ -nostdlib- -noconfig -r:System.dll -r:System.Core.dll \
  -out:"$stage/DesktopNativeHelpers.dll" -doc:"$stage/DesktopNativeHelpers.xml" "$stage/AssemblyInfo.cs" "${sources[@]}" >"$stage/mcs.log" 2>&1 ||
  { cat "$stage/mcs.log" >&2; exit 1; }
/usr/bin/python3 - "$stage" "$version" "$programs" <<'PY'
import hashlib, os, struct, sys, zipfile

stage, version, programs = sys.argv[1:]
pkg = "packages/dotnet"


def fixed_module_id(path):
    """mcs gives each build a new module id (the first GUID of the #GUID heap): made here from the
    assembly's own bytes with that GUID zeroed, as a deterministic compiler would."""
    data = bytearray(open(path, "rb").read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    directories = pe + 24 + (96 if magic == 0x10B else 112)
    cli_rva = struct.unpack_from("<I", data, directories + 14 * 8)[0]
    table = pe + 24 + optional

    def offset(rva):
        for i in range(sections):
            s = table + 40 * i
            size, address, raw_size, raw = struct.unpack_from("<IIII", data, s + 8)
            if address <= rva < address + max(size, raw_size):
                return rva - address + raw
        raise SystemExit(f"{path}: RVA {rva:#x} is in no section")

    cli = offset(cli_rva)
    root = offset(struct.unpack_from("<I", data, cli + 8)[0])
    assert data[root:root + 4] == b"BSJB", "no metadata root"
    length = struct.unpack_from("<I", data, root + 12)[0]
    at = root + 16 + length + 2
    streams = struct.unpack_from("<H", data, at)[0]
    at += 2
    guid = None
    for _ in range(streams):
        start, size = struct.unpack_from("<II", data, at)
        name_end = data.index(0, at + 8)
        name = data[at + 8:name_end].decode()
        at = (name_end + 4) & ~3
        if name == "#GUID":
            guid = root + start
    assert guid is not None, "no #GUID heap"
    data[guid:guid + 16] = bytes(16)
    data[guid:guid + 16] = hashlib.sha256(data).digest()[:16]
    open(path, "wb").write(bytes(data))


dll = os.path.join(stage, "DesktopNativeHelpers.dll")
fixed_module_id(dll)

nuspec = open(f"{pkg}/DesktopNativeHelpers.nuspec", encoding="utf-8").read().replace("$version$", version)
assert "$" not in nuspec
rels_id = "R" + hashlib.sha256(version.encode()).hexdigest()[:16].upper()
psmdcp = hashlib.sha256(("DesktopNativeHelpers " + version).encode()).hexdigest()[:32]
core = f"package/services/metadata/core-properties/{psmdcp}.psmdcp"
entries = [
    ("_rels/.rels",
     '<?xml version="1.0" encoding="utf-8"?>\n'
     '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
     f'<Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/DesktopNativeHelpers.nuspec" Id="{rels_id}M" />'
     f'<Relationship Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="/{core}" Id="{rels_id}C" />'
     '</Relationships>'),
    ("DesktopNativeHelpers.nuspec", nuspec),
]
for tfm in ("net462", "net6.0"):
    entries.append((f"lib/{tfm}/DesktopNativeHelpers.dll", open(dll, "rb").read()))
    entries.append((f"lib/{tfm}/DesktopNativeHelpers.xml", open(os.path.join(stage, "DesktopNativeHelpers.xml"), "rb").read()))
for rid, folder in (("win-x64", programs), ("win-arm64", os.path.join(programs, "arm64"))):
    for program in ("tarvel_foreground.exe", "zol_ptt_hook.exe"):
        entries.append((f"runtimes/{rid}/native/{program}", open(os.path.join(folder, program), "rb").read()))
for part in ("build/DesktopNativeHelpers.targets", "buildTransitive/DesktopNativeHelpers.targets", "README.md"):
    entries.append((part, open(f"{pkg}/{part}", "rb").read()))
entries.append((core,
    '<?xml version="1.0" encoding="utf-8"?>\n'
    '<coreProperties xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" '
    'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
    'xmlns="http://schemas.openxmlformats.org/package/2006/metadata/core-properties">'
    '<dc:creator>The desktop native helpers authors</dc:creator>'
    '<dc:description>The foreground probe and the key watcher, each in a kill-on-close job.</dc:description>'
    '<dc:identifier>DesktopNativeHelpers</dc:identifier>'
    f'<version>{version}</version>'
    '<keywords>windows foreground push-to-talk hotkey key-watcher wpf winforms avalonia</keywords>'
    '<lastModifiedBy>tools/dotnet_pack.sh</lastModifiedBy>'
    '</coreProperties>'))
extensions = sorted({name.rsplit(".", 1)[-1] for name, _ in entries if "." in name.rsplit("/", 1)[-1]} | {"rels", "psmdcp"})
types = {"rels": "application/vnd.openxmlformats-package.relationships+xml",
         "psmdcp": "application/vnd.openxmlformats-package.core-properties+xml"}
entries.append(("[Content_Types].xml",
    '<?xml version="1.0" encoding="utf-8"?>\n'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    + "".join(f'<Default Extension="{e}" ContentType="{types.get(e, "application/octet")}" />' for e in extensions)
    + '</Types>'))

path = os.path.join(stage, f"DesktopNativeHelpers.{version}.nupkg")
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    # [Content_Types].xml first, as NuGet writes it; then the rest in the order above.
    for name, body in [entries[-1]] + entries[:-1]:
        info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 0
        info.external_attr = 0
        z.writestr(info, body.encode("utf-8") if isinstance(body, str) else body)
PY
cp "$stage/DesktopNativeHelpers.$version.nupkg" "$out/"
