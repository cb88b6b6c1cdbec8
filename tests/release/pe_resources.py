"""Reads the version resource and the application manifest back out of a PE file.

Only what the release tests need: the resource tree (type / name / language), VS_VERSIONINFO with
its fixed part and its string table, and the raw manifest. Every offset is checked against the
file before it is used, so a damaged file fails with ValueError rather than reading past its end.
"""

import struct

RT_VERSION = 16
RT_MANIFEST = 24
RESOURCE_DIRECTORY = 2


class PE:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = self._u32(0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        sections, optional_size = struct.unpack_from("<H12xH", data, self._check(pe + 6, 16))
        optional = pe + 24
        magic = self._u16(optional)
        if magic != 0x20B:
            raise ValueError(f"not PE32+ (magic {magic:#x})")
        self.timestamp = self._u32(pe + 8)
        directories = optional + 112
        self.resource_rva = self._u32(directories + 8 * RESOURCE_DIRECTORY)
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            at = self._check(table + 40 * i, 40)
            _, vsize, rva, raw_size, raw = struct.unpack_from("<8sIIII", data, at)
            self.sections.append((rva, max(vsize, raw_size), raw))

    def _check(self, offset, length):
        if offset < 0 or offset + length > len(self.data):
            raise ValueError(f"offset {offset:#x}+{length} lies outside the file")
        return offset

    def _u16(self, offset):
        return struct.unpack_from("<H", self.data, self._check(offset, 2))[0]

    def _u32(self, offset):
        return struct.unpack_from("<I", self.data, self._check(offset, 4))[0]

    def _file_offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def _entries(self, directory):
        """(id, offset of the child relative to the resource section, is_directory) of one level."""
        base = self._file_offset(self.resource_rva)
        named, numbered = struct.unpack_from("<12xHH", self.data, self._check(base + directory, 16))
        for i in range(named + numbered):
            ident, child = struct.unpack_from("<II", self.data, self._check(base + directory + 16 + 8 * i, 8))
            yield ident, child & 0x7FFFFFFF, bool(child & 0x80000000)

    def resources(self, kind):
        """The bytes of every resource of one type, as {(name, language): bytes}."""
        found = {}
        base = self._file_offset(self.resource_rva)
        for ident, child, is_dir in self._entries(0):
            if ident != kind or not is_dir:
                continue
            for name, lang_dir, _ in self._entries(child):
                for lang, leaf, leaf_is_dir in self._entries(lang_dir):
                    if leaf_is_dir:
                        raise ValueError("resource tree deeper than three levels")
                    rva, size = struct.unpack_from("<II", self.data, self._check(base + leaf, 8))
                    start = self._check(self._file_offset(rva), size)
                    found[(name, lang)] = self.data[start:start + size]
        return found


def _align4(n):
    return (n + 3) & ~3


def _node(block, offset):
    """One VS_VERSIONINFO-style node: (key, value bytes, is_text, children, end offset)."""
    length, value_length, is_text = struct.unpack_from("<HHH", block, offset)
    end = offset + length
    if length < 6 or end > len(block):
        raise ValueError("version node overruns its block")
    at = offset + 6
    key_end = at
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end >= end:
            raise ValueError("version key has no terminator")
    key = block[at:key_end].decode("utf-16-le")
    at = _align4(key_end + 2)
    value_bytes = value_length * 2 if is_text else value_length
    value = block[at:at + value_bytes]
    at = _align4(at + value_bytes)
    children = []
    while at < end:
        child = _node(block, at)
        children.append(child)
        at = _align4(child[4])
    return key, value, is_text, children, end


def version_info(data):
    """{"fixed": (file version tuple, product version tuple), "strings": {language block: {key: text}},
    "translations": [(language, code page)]} of the file's first version resource."""
    blocks = PE(data).resources(RT_VERSION)
    if not blocks:
        raise ValueError("no version resource")
    block = next(iter(blocks.values()))
    key, value, _, children, _ = _node(block, 0)
    if key != "VS_VERSION_INFO" or len(value) != 52:
        raise ValueError(f"unexpected version root {key!r} with {len(value)} bytes")
    signature, _, fms, fls, pms, pls = struct.unpack_from("<IIIIII", value)
    if signature != 0xFEEF04BD:
        raise ValueError("VS_FIXEDFILEINFO signature missing")
    fixed = ((fms >> 16, fms & 0xFFFF, fls >> 16, fls & 0xFFFF), (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF))
    strings, translations = {}, []
    for child_key, _, _, grandchildren, _ in children:
        if child_key == "StringFileInfo":
            for table_key, _, _, entries, _ in grandchildren:
                strings[table_key] = {k: v.decode("utf-16-le").rstrip("\0") for k, v, _, _, _ in entries}
        elif child_key == "VarFileInfo":
            for _, v, _, _, _ in grandchildren:
                translations += [struct.unpack_from("<HH", v, i) for i in range(0, len(v), 4)]
    return {"fixed": fixed, "strings": strings, "translations": translations}


def manifest(data):
    """The application manifest (resource 24/1) as text."""
    found = PE(data).resources(RT_MANIFEST)
    if not found:
        raise ValueError("no application manifest")
    return next(iter(found.values())).decode("utf-8")
