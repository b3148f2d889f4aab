#!/usr/bin/env python3
"""Reads the resources of a Windows executable back, so the smoke test can prove what Explorer
will show: the icon sizes, the version strings and the application manifest.

    pe_resources.py tarn.exe            prints JSON: {"icon_sizes": [...], "version": {...}, "manifest": "..."}
"""
import json
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an executable (no MZ header)")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        machine, nsections, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        dirs = opt + (112 if magic == 0x20B else 96)
        self.res_rva, self.res_size = struct.unpack_from("<II", data, dirs + 2 * 8)
        self.sections = []
        sec = opt + opt_size
        for i in range(nsections):
            _, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", data, sec + 40 * i)
            self.sections.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for vaddr, size, rawptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rawptr + rva - vaddr
        raise ValueError("address outside every section: %#x" % rva)

    def resources(self):
        """{type: {name: bytes}} (first language of each)."""
        if not self.res_rva:
            return {}
        base = self.offset(self.res_rva)

        def entries(off):
            _, _, _, _, named, ids = struct.unpack_from("<IIHHHH", self.data, base + off)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + off + 16 + 8 * i)
                yield name, target

        out = {}
        for rtype, t1 in entries(0):
            if not t1 & 0x80000000:
                continue
            for name, t2 in entries(t1 & 0x7FFFFFFF):
                target = t2
                while target & 0x80000000:  # the language level
                    target = next(entries(target & 0x7FFFFFFF))[1]
                rva, size = struct.unpack_from("<II", self.data, base + target)
                start = self.offset(rva)
                out.setdefault(rtype & 0xFFFF, {})[name] = self.data[start:start + size]
        return out


def version_strings(blob):
    """The StringFileInfo values of a VS_VERSIONINFO resource."""
    strings = {}

    def walk(off, end, depth):
        while off + 6 <= end:
            length, value_len, vtype = struct.unpack_from("<HHH", blob, off)
            if length == 0:
                break
            key_end = off + 6
            while blob[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = blob[off + 6:key_end].decode("utf-16-le")
            value_off = (key_end + 2 + 3) & ~3
            if depth == 3 and vtype == 1:
                text = blob[value_off:value_off + 2 * value_len].decode("utf-16-le").rstrip("\0")
                strings[key] = text
                children = end_of = off + length
            else:
                children = (value_off + (value_len * (2 if vtype == 1 else 1)) + 3) & ~3
                end_of = off + length
            if depth < 3 and key in ("VS_VERSION_INFO", "StringFileInfo") or depth == 2:
                walk(children, end_of, depth + 1)
            off = (off + length + 3) & ~3

    walk(0, len(blob), 0)
    return strings


def main():
    with open(sys.argv[1], "rb") as f:
        pe = Pe(f.read())
    res = pe.resources()
    sizes = []
    for group in res.get(RT_GROUP_ICON, {}).values():
        count = struct.unpack_from("<HHH", group, 0)[2]
        for i in range(count):
            w, h = struct.unpack_from("<BB", group, 6 + 14 * i)
            sizes.append(w or 256)
    version = {}
    for blob in res.get(RT_VERSION, {}).values():
        version = version_strings(blob)
    manifest = ""
    for blob in res.get(RT_MANIFEST, {}).values():
        manifest = blob.decode("utf-8", "replace")
    print(json.dumps({"icon_sizes": sorted(sizes), "version": version, "manifest": manifest}, ensure_ascii=False))


if __name__ == "__main__":
    main()
