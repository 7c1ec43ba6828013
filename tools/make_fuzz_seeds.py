#!/usr/bin/python3
"""Writes the seed inputs of the fuzz targets: small valid (and a few nearly valid) files for
each input surface, one folder per target, as named in fuzz/CMakeLists.txt.

    tools/make_fuzz_seeds.py OUT_DIR

The committed corpora in fuzz/corpus/ grew from these seeds (merged with -merge=1 by
scripts/fuzz); run this again only to reseed a target. Needs python3-numpy and python3-pil."""
import hashlib
import io
import json
import os
import struct
import sys
import tarfile
import zipfile

import numpy as np
from PIL import Image


def put(out, target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def request_body(out):
    seeds = {
        "start": '{"product_id": "cap-01"}',
        "trigger": '{"source": "plc", "lot": 12, "ok": true, "x": null}',
        "preview": '{"prompt": "scratch", "n": 3, "box_threshold": 0.3, "no_sam": false}',
        "preview_dash": '{"prompt": "  -x", "n": 1e400}',
        "camera": '{"driver": "drop_folder", "params": {"path": "/srv/in", "after": "move"}}',
        "array": "[1, 2.5, \"a\", {\"b\": [true]}]",
        "blank": " \r\n\t",
        "deep": "[" * 600 + "]" * 600,
        "surrogate": '{"prompt": "\\ud800"}',
        "bad_utf8": b'{"prompt": "\xff\xfe"}',
    }
    for k, v in seeds.items():
        put(out, "request_body", k, v)


def site_config(out):
    seeds = {
        "plain": "site:\n  artifacts_dir: art\nio:\n  camera: {driver: file, params: {path: a.png}}\n",
        "sinks": "io:\n  trigger: {source: software}\n  sinks:\n    - {type: plc_tcp, params: {host: 127.0.0.1, port: 502}}\n",
        "vazud": "vazud:\n  pretrained_dir: /opt/sam\n  python: /usr/bin/python3\n",
        "anchors": "a: &x [1, 2, {k: v}]\nb: *x\nc: !!str 12\nd: ~\n",
        "scalars": "x: 0x1F\ny: .inf\nz: -.NaN\nw: 2001-12-14\nt: yes\nu: '1_000'\n",
        "bad": "io: [\n  - a: b\n",
        "empty": "",
        "complex_key": "? [a, b]\n: c\n",
    }
    for k, v in seeds.items():
        put(out, "site_config", k, v)


def product_definition(out):
    seeds = {
        "full": {"modules": ["anomaly", {"type": "patchcore", "coreset_ratio": 0.1}],
                 "regions": [{"name": "cap", "roi": {"x": 10, "y": 0, "w": 64, "h": 64}, "modules": ["anomaly"]}],
                 "roi": {"x": "4", "y": 2.9, "w": 32}, "io": {"camera": {"driver": "file"}}},
        "empty": {},
        "nulls": {"modules": None, "regions": None, "roi": None, "io": None},
        "regions": {"regions": [{"roi": {"x": -10, "w": 500}}, {"name": "b", "modules": [{"type": "color"}]}]},
        "dup": {"modules": ["anomaly", "anomaly"]},
        "bad_roi": {"roi": {"x": "1_0", "y": " -3 ", "w": True, "h": [1]}},
    }
    for k, v in seeds.items():
        put(out, "product_definition", k, json.dumps(v))
    put(out, "product_definition", "not_json", "{modules: [")


def npy_bytes(a):
    b = io.BytesIO()
    np.save(b, a, allow_pickle=False)
    return b.getvalue()


def npy_and_npz(out):
    arrays = {
        "f32": np.arange(12, dtype=np.float32).reshape(3, 4),
        "f16": np.ones((2, 2, 3), dtype=np.float16),
        "u8": np.arange(6, dtype=np.uint8),
        "i64": np.array([1, -2, 3], dtype=np.int64),
        "u64big": np.array([2**63 + 1], dtype=np.uint64),
        "bool": np.array([[True, False]]),
        "scalar": np.array(3.5),
        "fortran": np.asfortranarray(np.arange(6, dtype=np.int16).reshape(2, 3)),
        "nd": np.zeros((1, 2, 1, 2), dtype=np.float64),
        "empty": np.zeros((0, 3), dtype=np.int32),
        "wide": np.zeros((1, 1, 600), dtype=np.uint16),
    }
    for k, a in arrays.items():
        put(out, "npy", k, npy_bytes(a))
    put(out, "npy", "big_endian", npy_bytes(np.arange(3, dtype=">i4")))
    put(out, "npy", "v2_header", b"\x93NUMPY\x02\x00" + struct.pack("<I", 54) +
        b"{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }".ljust(54) + b"\x00\x00\x80\x3f")
    for name, compressed in (("stored", False), ("deflated", True)):
        b = io.BytesIO()
        (np.savez_compressed if compressed else np.savez)(b, a=arrays["f32"], b=arrays["u8"], c=arrays["scalar"])
        put(out, "npz", name, b.getvalue())
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w") as z:
        z.writestr("notes.txt", "not an array")
        z.writestr("x.npy", npy_bytes(arrays["bool"]))
    put(out, "npz", "mixed", b.getvalue())


def history(out):
    rec = {"ts": 1.7e9, "frame_id": 3, "verdict": "NG", "score": 0.93, "threshold": 0.5, "module": "anomaly",
           "elapsed_ms": 12.25, "details": {"region": "cap"}, "image": "1700000000000_3_NG.jpg"}
    lines = [json.dumps(dict(rec, ts=1.7e9 + i, frame_id=i)) for i in range(5)]
    put(out, "history", "lines", "\n".join(lines) + "\n")
    put(out, "history", "crlf_cut", "\r\n".join(lines) + '\r\n{"ts": 17000')
    put(out, "history", "nan", '{"ts": NaN, "score": Infinity}\n\n  \n{"ts": "x"}\n[1]\n')
    put(out, "history", "bad_utf8", b'{"ts": 1e9, "module": "\xc3\x28"}\n\xff\n')


def weights_archive(out):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("model/weights.onnx", b"\x08\x07" * 20)
        z.writestr("model/config.json", '{"a": 1}')
        z.writestr("empty_dir/", "")
    put(out, "weights_archive", "plain.zip", b.getvalue())

    def tar_bytes(mode, members):
        b = io.BytesIO()
        with tarfile.open(fileobj=b, mode=mode) as t:
            for info, data in members:
                t.addfile(info, io.BytesIO(data) if data is not None else None)
        return b.getvalue()

    def file(name, data):
        i = tarfile.TarInfo(name)
        i.size = len(data)
        i.mode = 0o644
        return i, data

    def link(name, target, kind=tarfile.SYMTYPE):
        i = tarfile.TarInfo(name)
        i.type = kind
        i.linkname = target
        return i, None

    def folder(name):
        i = tarfile.TarInfo(name)
        i.type = tarfile.DIRTYPE
        i.mode = 0o755
        return i, None

    put(out, "weights_archive", "plain.tar", tar_bytes("w", [folder("m"), file("m/a.bin", b"abc" * 10),
                                                              link("m/l", "a.bin"), link("m/h", "m/a.bin", tarfile.LNKTYPE)]))
    put(out, "weights_archive", "gz.tar", tar_bytes("w:gz", [file("a.bin", b"\0" * 100)]))
    put(out, "weights_archive", "bz2.tar", tar_bytes("w:bz2", [file("b.bin", b"x" * 100)]))
    put(out, "weights_archive", "escape.tar", tar_bytes("w", [file("../up.bin", b"1")]))
    put(out, "weights_archive", "link_out.tar", tar_bytes("w", [link("out", "../../.."), file("out/x", b"1")]))
    put(out, "weights_archive", "hop.tar", tar_bytes("w", [folder("d"), link("d/up", ".."), link("d2", "d/up/..")]))


def frame_convert(out):
    def header(flags, w, h, pad=0, fmt=None, ncomp=None, pfnc=None, node=None, bayer=None):
        b = bytes([flags]) + struct.pack("<IIH", w, h, pad)
        if flags & 2:
            b += bytes([len(fmt)]) + fmt.encode()
        if flags & 4:
            b += bytes([ncomp])
        if flags & 8:
            b += struct.pack("<I", pfnc)
        if flags & 16:
            b += bytes([len(node)]) + node.encode()
        if flags & 32:
            b += bytes([len(bayer)]) + bayer.encode()
        return b

    pix = bytes(range(256)) * 2
    seeds = {
        "mono8": header(2, 4, 4, fmt="Mono8") + pix[:16],
        "mono12p": header(2, 4, 2, fmt="Mono12p") + pix[:12],
        "mono12packed": header(2, 4, 2, fmt="Mono12Packed") + pix[:12],
        "mono16": header(3, 4, 2, fmt="Mono16") + pix[:16],
        "bayer": header(2 | 32, 4, 4, fmt="BayerRG8", bayer="COLOR_BayerBG2BGR") + pix[:16],
        "rgb8_pad": header(2, 2, 2, pad=2, fmt="RGB8") + pix[:16],
        "bgra": header(2 | 4, 2, 2, fmt="BGRa8", ncomp=4) + pix[:16],
        "yuv": header(2, 4, 2, fmt="YUV422_8_UYVY") + pix[:16],
        "node_fmt": header(8 | 16, 4, 2, pfnc=0x010C0006, node="Mono12") + pix[:16],
        "mono10p": header(2, 4, 1, fmt="Mono10p") + pix[:5],
        "empty": header(2, 4, 4, fmt="Mono8"),
    }
    for k, v in seeds.items():
        put(out, "frame_convert", k, v)


def modbus_framing(out):
    def adu(tid, unit, pdu):
        return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu
    seeds = {
        "read_holding": adu(1, 1, struct.pack(">BHH", 3, 0, 4)),
        "read_coils": adu(2, 1, struct.pack(">BHH", 1, 10, 16)),
        "write_coil": adu(3, 1, struct.pack(">BHH", 5, 7, 0xFF00)),
        "write_register": adu(4, 1, struct.pack(">BHH", 6, 9999, 42)),
        "write_many": adu(5, 1, struct.pack(">BHHB", 16, 100, 2, 4) + b"\x00\x01\x00\x02"),
        "other_unit": adu(6, 9, struct.pack(">BHH", 3, 0, 1)),
        "out_of_range": adu(7, 1, struct.pack(">BHH", 3, 9990, 100)),
        "two_then_cut": adu(8, 1, struct.pack(">BHH", 3, 0, 1)) + adu(9, 1, struct.pack(">BHH", 1, 0, 1)) + b"\x00\x0a\x00",
        "bad_protocol": struct.pack(">HHHB", 1, 7, 6, 1) + struct.pack(">BHH", 3, 0, 1),
        "report_slave": adu(10, 1, b"\x11"),
    }
    for k, v in seeds.items():
        put(out, "modbus_framing", k, v)


def image_decode(out):
    rgb = Image.new("RGB", (8, 6), (10, 200, 30))
    for fmt, mode, ext in (("PNG", "RGB", "png"), ("PNG", "L", "grey.png"), ("PNG", "RGBA", "alpha.png"),
                           ("PNG", "I;16", "16bit.png"), ("JPEG", "RGB", "jpg"), ("BMP", "RGB", "bmp"),
                           ("TIFF", "RGB", "tif"), ("PPM", "RGB", "ppm")):
        b = io.BytesIO()
        (rgb.convert("L").convert("I").convert(mode) if mode == "I;16" else rgb.convert(mode)).save(b, fmt)
        put(out, "image_decode", "img." + ext, b.getvalue())
    put(out, "image_decode", "truncated.png", open(os.path.join(out, "image_decode", "img.png"), "rb").read()[:40])
    # Netpbm, read by our own decoder: every magic number, 8 and 16 bits, comments, and damage.
    g = np.arange(48, dtype=np.uint8).reshape(6, 8) * 5
    g16 = g.astype(">u2") * 257
    bits = (g % 3 == 0).astype(np.uint8)
    rgb = np.stack([g, 255 - g, g // 2], axis=2)
    netpbm = {
        "p1.pbm": b"P1\n# plain bitmap\n8 6\n" + b"\n".join(b" ".join(b"%d" % v for v in r) for r in bits) + b"\n",
        "p2.pgm": b"P2\n8 6\n255\n" + b"\n".join(b" ".join(b"%d" % v for v in r) for r in g) + b"\n",
        "p3.ppm": b"P3 8 6 255\n" + b" ".join(b"%d" % v for v in rgb.reshape(-1)) + b"\n",
        "p4.pbm": b"P4\n8 6\n" + np.packbits(bits, axis=1).tobytes(),
        "p5.pgm": b"P5\n#c\n8 6\n255\n" + g.tobytes(),
        "p5_16.pgm": b"P5\n8 6\n65535\n" + g16.tobytes(),
        "p5_maxval.pgm": b"P5 8 6 240\n" + g.tobytes(),
        "p6_16.ppm": b"P6\n8 6\n65535\n" + (rgb.astype(">u2") * 257).tobytes(),
        "p5_short.pgm": b"P5\n8 6\n255\n" + g.tobytes()[:20],
        "p5_huge.pgm": b"P5\n100000 100000\n255\n" + b"\0" * 16,
    }
    for name, data in netpbm.items():
        put(out, "image_decode", name, data)


def text_decode(out):
    seeds = {
        "ascii": b"\x05hello world\nline two\r\n",
        "benign": b"\x03GenTL producer does not implement DevGetPort\nreal error: no device\r\n\x0bform\x0c\n",
        "korean": "\x07프로듀서 오류\u2028두 번째\u0085셋\n".encode(),
        "invalid": b"\x02\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82",
        "cut4": b"\x01\xf0\x9f\x98\x80\xf0\x9f",
    }
    for k, v in seeds.items():
        put(out, "text_decode", k, v)


def bundle(out):
    files = {"product.json": json.dumps({"modules": ["anomaly"]}).encode(),
             "models/anomaly.json": b'{"threshold": 0.5}',
             "models/anomaly.npz": b"PK\x05\x06" + b"\0" * 18}

    def make(files, manifest, extra=()):
        b = io.BytesIO()
        with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
            for n, d in files.items():
                z.writestr(n, d)
            for n, d in extra:
                z.writestr(n, d)
            z.writestr("ostra-product.json", json.dumps(manifest))
        return b.getvalue()

    manifest = {"format": 1, "ostra": "0.1.0", "product_id": "cap", "with_images": False,
                "files": {n: {"sha256": hashlib.sha256(d).hexdigest(), "size": len(d)} for n, d in files.items()}}
    put(out, "bundle", "valid.zip", make(files, manifest))
    put(out, "bundle", "escape.zip", make(files, manifest, [("../x", b"1")]))
    put(out, "bundle", "newer.zip", make(files, dict(manifest, ostra="99.0")))
    put(out, "bundle", "bad_id.zip", make(files, dict(manifest, product_id="../up")))
    put(out, "bundle", "incomplete.zip", make({}, manifest))
    put(out, "bundle", "no_manifest.zip", zipfile.ZipFile.__name__.encode())


XML = """<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="Seed" VendorName="ostra" StandardNameSpace="None" SchemaMajorVersion="1"
 SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0" SubMinorVersion="0"
 ProductGuid="0A6A3A8E-6F4B-4C84-9B0C-2B1C5F0E0001" VersionGuid="0A6A3A8E-6F4B-4C84-9B0C-2B1C5F0E0002"
 xmlns="http://www.genicam.org/GenApi/Version_1_1">
  <Category Name="Root" NameSpace="Standard"><pFeature>Width</pFeature><pFeature>PixelFormat</pFeature></Category>
  <Integer Name="Width" NameSpace="Standard"><pIsLocked>TLParamsLocked</pIsLocked><pValue>WidthReg</pValue><Min>1</Min><Max>4096</Max></Integer>
  <IntReg Name="WidthReg" NameSpace="Custom"><Address>0x0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>
  <Integer Name="TLParamsLocked" NameSpace="Standard"><Value>0</Value><Min>0</Min><Max>1</Max></Integer>
  <IntSwissKnife Name="Height" NameSpace="Standard"><pVariable Name="W">Width</pVariable><Formula>W/2+1</Formula></IntSwissKnife>
  <Enumeration Name="PixelFormat" NameSpace="Standard">
    <EnumEntry Name="Mono8" NameSpace="Standard"><Value>17301505</Value></EnumEntry>
    <EnumEntry Name="BayerRG8" NameSpace="Standard"><Value>17301513</Value></EnumEntry>
    <pValue>PixelFormatReg</pValue></Enumeration>
  <IntReg Name="PixelFormatReg" NameSpace="Custom"><Address>0x4</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>
  <Float Name="ExposureTime" NameSpace="Standard"><pValue>ExposureReg</pValue><Min>10</Min><Max>1000000</Max></Float>
  <FloatReg Name="ExposureReg" NameSpace="Custom"><Address>0x8</Address><Length>8</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Endianess>LittleEndian</Endianess></FloatReg>
  <Boolean Name="AcquisitionFrameRateEnable" NameSpace="Standard"><pValue>WidthReg</pValue><OnValue>1</OnValue><OffValue>0</OffValue></Boolean>
  <Command Name="AcquisitionStart" NameSpace="Standard"><pValue>CmdReg</pValue><CommandValue>1</CommandValue></Command>
  <IntReg Name="CmdReg" NameSpace="Custom"><Address>0x10</Address><Length>4</Length><AccessMode>WO</AccessMode><pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>
  <StringReg Name="DeviceModelName" NameSpace="Standard"><Address>0x20</Address><Length>16</Length><AccessMode>RO</AccessMode><pPort>Device</pPort></StringReg>
  <Port Name="Device" NameSpace="Standard"></Port>
</RegisterDescription>
"""


def node_maps(out):
    regs = struct.pack("<IId", 640, 17301505, 5000.0) + b"\0" * 8 + b"SeedCam\0".ljust(16, b"\0")
    put(out, "node_map", "seed", struct.pack("<H", len(regs)) + b"\x05Width" + regs + XML.encode())
    put(out, "node_map", "no_regs", struct.pack("<H", 0) + b"\x00" + XML.encode())
    put(out, "node_map", "broken", struct.pack("<H", 0) + b"\x00" + XML[:300].encode())
    z = io.BytesIO()
    with zipfile.ZipFile(z, "w", zipfile.ZIP_DEFLATED) as f:
        f.writestr("readme.txt", "x")
        f.writestr("Camera.XML", XML)
    put(out, "node_map_url", "local_xml", "Local:cam.xml;10000;%x?SchemaVersion=1.1.0\n" % len(XML) + XML + "\0\0\0")
    put(out, "node_map_url", "local_zip", b"local:CAM.ZIP;0;%x\n" % len(z.getvalue()) + z.getvalue())
    put(out, "node_map_url", "file", "File:///opt/cam/map.xml\n" + XML[:200])
    put(out, "node_map_url", "bad", "Local:x.xml;zz;0\n")
    put(out, "node_map_url", "host", "file://host/x.xml\n")


def upload(out):
    b = io.BytesIO()
    Image.new("RGB", (4, 3), (9, 9, 9)).save(b, "PNG")
    png = b.getvalue()

    def form(parts, boundary=b"XyZ"):
        body = b""
        for name, filename, data in parts:
            disp = b'Content-Disposition: form-data; name="%s"' % name
            if filename is not None:
                disp += b'; filename="%s"' % filename
            body += b"--" + boundary + b"\r\n" + disp + b"\r\nContent-Type: image/png\r\n\r\n" + data + b"\r\n"
        return body + b"--" + boundary + b"--\r\n"

    seeds = {
        "one_png": b"multipart/form-data; boundary=XyZ\n" + form([(b"files", b"good.png", png)]),
        "two_and_field": b'Multipart/Form-Data; Boundary="XyZ"\n' + form(
            [(b"note", None, b"hello"), (b"files", b"../../etc/a b.PNG", png), (b"files", b"\\\\x\\.hidden", png)]),
        "not_image": b"multipart/form-data; boundary=XyZ\n" + form([(b"files", b"x.txt", b"plain text")]),
        "no_boundary": b"multipart/form-data\n--a\r\n",
        "truncated": b"multipart/form-data; boundary=XyZ\n" + form([(b"files", b"t.png", png)])[:80],
        "json": b"application/json\n{}",
    }
    for k, v in seeds.items():
        put(out, "upload", k, v)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    for make in (request_body, site_config, product_definition, npy_and_npz, history, weights_archive,
                 frame_convert, modbus_framing, image_decode, text_decode, bundle, node_maps, upload):
        make(out)


if __name__ == "__main__":
    main()
