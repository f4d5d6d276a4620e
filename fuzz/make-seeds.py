#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds are small and cover each parser's main shapes; libFuzzer grows its own corpus from
them (scripts/fuzz keeps that in the build folder). The manifest seeds start from the test
fixtures in tests/fixtures. Output is reproducible: run again after changing a seed.
"""
import gzip
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")
CORPUS = os.path.join(HERE, "corpus")

H = "b3:" + "0" * 64


def manifest(files, **over):
    doc = {"schema": 2, "product": "Corvane", "generated_at": "2024-05-01T10:00:00Z", "chunk_size": 4,
           "chunk_threshold": 8, "launch_target": "bin/Corvane.exe", "total_bytes": 10, "file_count": len(files),
           "files": files}
    doc.update(over)
    import json
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def manifest_docs():
    docs = {}
    for name in sorted(os.listdir(FIXTURES)):
        if name.endswith(".json.gz"):
            with open(os.path.join(FIXTURES, name), "rb") as f:
                docs[name[:-len(".json.gz")]] = gzip.decompress(f.read())
    docs["chunks"] = manifest([{"path": "bin/Corvane.exe", "size": 10, "hash": H, "chunks": [H, H, H]},
                               {"path": "e", "size": 0, "hash": H, "chunks": []},
                               {"path": "n", "size": 5, "hash": H, "chunks": None, "policy": "install_once"}],
                              content_base="/mirror/files/")
    docs["bad-path"] = manifest([{"path": "a/../b", "size": 1, "hash": H}])
    docs["bad-count"] = manifest([{"path": "a", "size": 9, "hash": H, "chunks": [H]}])
    docs["tiny-chunk"] = manifest([{"path": "a", "size": 18446744073709551615, "hash": H}], chunk_size=1)
    docs["schema-only"] = b'{"schema":3}'
    docs["unicode"] = ('{"schema":1,"product":"Tr\\u00f2 ch\\u01a1i \\ud83c\\udfae","generated_at":"",'
                      '"chunk_size":1,"chunk_threshold":0,"launch_target":"x","total_bytes":0,"file_count":0,'
                      '"files":[],"extra":{"a":[1,-2,3.5e1,true,null]}}\n').encode("utf-8")
    return docs


def state_docs():
    return {
        "empty": b'{"schema":1,"manifest_generated_at":"g","files":{}}',
        "two": ('{"schema":1,"manifest_generated_at":"2024-05-01T10:00:00Z","files":{'
                '"a":{"size":300,"mtime":0,"done":[true,false,true],"verified":false},'
                '"d/\u0111\u1ecdc t\u00f4i.txt":{"size":0,"mtime":-5,"done":[],"verified":true}}}').encode("utf-8"),
        "other-schema": b'{"schema":2,"manifest_generated_at":"g","files":{},"later":1}',
        "cut": b'{"schema":1,"manifest_generated_at":"g","files":{"a":{"size":1,"mt',
    }


def settings_docs():
    return {
        "written": b"[Settings]\r\nSaveDirectory=C:\\Corvane\r\nMaxWorkers=16\r\n",
        "lenient": " ; SaveDirectory=X\n maxworkers = +8 \nSAVEDIRECTORY = D:\\Tr\u00f2 ch\u01a1i=1\u3000\n[x]\nMaxWorkers=65\n"
                   .encode("utf-8"),
        "bom": b"\xef\xbb\xbfSaveDirectory=C:\\A\nMaxWorkers=4294967296\n",
    }


def content_range_seeds():
    def seed(start, end, flags, header):
        return struct.pack("<QQB", start, end, flags) + header
    return {
        "plain": seed(0, 100, 0, b"bytes 0-99/1000"),
        "star": seed(0, 100, 0, b"bytes 0-99/*"),
        "spaced": seed(0, 100, 0, b" bytes  0 - 99 /1000 "),
        "upper": seed(0, 100, 0, b"BYTES 0-99"),
        "no-space": seed(0, 100, 0, b"bytes=0-99/1000"),
        "big": seed(2**64 - 2, 2**64 - 1, 0, b"bytes 18446744073709551614-18446744073709551614/*"),
        "missing": seed(5, 10, 0x80, b""),
    }


def url_seeds():
    return {
        "relative": b"https://updates.corvane.example/tavlo\nstatic",
        "absolute": b"https://updates.corvane.example/tavlo///\n/mirror/files/",
        "replace": b"http://a/b\n  https://cdn.example/c/  ",
        "path": "https://h/t\ndata//maps/a b.dat/\u00e9%+?#\\".encode("utf-8"),
        "no-scheme": b"host/x/y\n/z",
    }


def json_seeds():
    docs = [b'{"a":1,"b":[true,false,null],"c":{"d":"e\\u00e9\\n"}}', b"[1,-2,3.5,1e9,18446744073709551615]",
            b'"\\ud83c\\udfae"', b'"\\udc00"', b"[" * 129 + b"]" * 129, b'{"a":1,"a":2}', b"1 x",
            # Byte-order-mark bytes are not white space (a lone one once fooled the oracle).
            b"\xbf[1,-22,9]", b'\xef\xbb\xbf{"a":1}',
            # A UTF-8 sequence cut off by the end of the text.
            b'[1,-2,"e\\u0000,\xed',
            # Numbers at and past the range of a double.
            b"[1.5e308,-1e-400," + b"9" * 308 + b"]", b"[" + b"9" * 309 + b"]", b"[1e309]"]
    seeds = {}
    for i, d in enumerate(docs):
        seeds["skip-%d" % i] = b"\x00" + d
    # Scripted: array of objects; object with a map; numbers of each type.
    seeds["typed-objects"] = b"\x01\x03\x07\x08\x03" + b'[{"a":{"b":1},"b":2,"c":3}]'
    seeds["typed-map"] = b"\x01\x02\x09\x04" + b'{"k":"v","l":"w"}'
    seeds["typed-numbers"] = b"\x01\x04\x07\x00\x01\x02" + b"[4294967295,18446744073709551615,-9223372036854775808]"
    # A record's own error before a later syntax error: errors come in document order.
    seeds["typed-order"] = b"\x01\x03\x08\x03\x00" + b'{"a":"no","b":[1 2],"c":'
    return seeds


def launcher_seeds():
    return {
        "written": b'{"version":"1.2.3","path":"launcher/1.2.3/CorvaneDownloader.exe","hash":"' + H.encode() +
                   b'","min_manifest_schema":2}\n',
        "minimal": b'{"hash":"x","path":"p","version":" 1 . 0 "}',
    }


def version_seeds():
    texts = ["1.0.0", "1.0", "1", "0.9.9", "1.0.1", " 1 . 2 . 3 ", "1.2.3.4", "1.2.3-beta", "+8.0.1", "4294967296",
             "\u3000 2 \u00a0"]
    return {"v%d" % i: t.encode("utf-8") for i, t in enumerate(texts)}


def install_path_seeds():
    texts = ["C:\\Corvane", "  C:\\Games\\Corvane  ", "C:/Games", "c:\\", "\\\\server\\share\\Corvane", "C:",
             "C:Games", "Games\\Corvane", "/Games", "C:\\Games:1", "C:\\Game*", "\\\\?\\C:\\Games", "\u3000 \t",
             "D:\\Tr\u00f2 ch\u01a1i\\"]
    return {"p%d" % i: t.encode("utf-8") for i, t in enumerate(texts)}


def block_sums_seeds():
    def obj(block, file_size, strong_len=8, records=None, version=1, reserved=0):
        count = (file_size + block - 1) // block
        if records is None:
            records = b"".join(struct.pack("<I", 0x00010001 * (i + 1)) + bytes([i & 0xff]) * strong_len
                               for i in range(count))
        return b"TVBS" + struct.pack("<BBHIQ", version, strong_len, reserved, block, file_size) + records
    return {"empty": obj(64, 0), "one-short": obj(64, 5), "two": obj(64, 128), "tail": obj(128, 300, strong_len=4),
            "strong32": obj(4096, 9000, strong_len=32), "cut": obj(64, 200)[:-3], "version2": obj(64, 10, version=2),
            "block-odd": obj(96, 10)}


def packed_frames_seeds():
    def head(frame, file_size, lengths=None, version=1):
        count = (file_size + frame - 1) // frame
        if lengths is None:
            lengths = [100 + i for i in range(count)]
        return (b"TVPK" + struct.pack("<B3xIQ", version, frame, file_size) + bytes(range(32)) +
                b"".join(struct.pack("<I", n) for n in lengths))
    # Real zstd frames (zstd --no-check): 64 bytes of "a", and a text repeated twenty times.
    frame_a = bytes.fromhex("28b52ffd00584500001061610100930016")
    frame_text = bytes.fromhex("28b52ffd0068fd0000c0756e69742074616e6b2063616e6e6f6e2061726d6f757220010014af3ac7")
    return {"empty": head(4096, 0), "one": head(4096, 100), "three": head(4096, 10000), "cut": head(4096, 10000)[:-2],
            "zero-length": head(4096, 5000, [0, 7]), "version2": head(4096, 10, version=2),
            "frame-odd": head(5000, 10), "frame-a": frame_a, "frame-text": frame_text}


def write(target, seeds):
    folder = os.path.join(CORPUS, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    docs = manifest_docs()
    write("manifest_json", docs)
    write("manifest_gzip", {n: gzip.compress(d, compresslevel=9, mtime=0) for n, d in docs.items()})
    write("state", state_docs())
    write("settings", settings_docs())
    write("content_range", content_range_seeds())
    write("url", url_seeds())
    write("json_reader", json_seeds())
    write("launcher_descriptor", launcher_seeds())
    write("version", version_seeds())
    write("install_path", install_path_seeds())
    write("block_sums", block_sums_seeds())
    write("packed_frames", packed_frames_seeds())


if __name__ == "__main__":
    main()
