#!/usr/bin/env python3
"""Writes signature_vectors.h: ECDSA P-256 vectors from two independent libraries (the openssl
command line and python3-cryptography), each checked by the other, and PEM keys for the reader.
Run by hand (with the python3 that has Debian's python3-cryptography) when the vectors must
change; the build only reads the header."""

import hashlib
import os
import re
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa, ed25519
from cryptography.hazmat.primitives.asymmetric.utils import (decode_dss_signature,
                                                             encode_dss_signature)
from cryptography.exceptions import InvalidSignature

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "signature_vectors.h")

PATCH = b"a patch of the game, as the server would offer it\n"
MESSAGES = [
    ("signed text", b"s1.202612131500.%d.%s" % (len(PATCH), hashlib.sha256(PATCH).hexdigest().encode())),
    ("every byte value", bytes(range(256))),
    ("empty", b""),
]


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


def der_integers(der):
    """r and s of a DER ECDSA-Sig-Value, read with the openssl command line's own parser."""
    text = subprocess.run(["openssl", "asn1parse", "-inform", "DER"], input=der, check=True,
                          capture_output=True).stdout.decode()
    values = re.findall(r"INTEGER\s+:(-?[0-9A-F]+)", text)
    assert len(values) == 2, text
    return [int(v, 16) for v in values]


def point_from_spki(der):
    assert der[-65] == 4
    return der[-65:]


def verify_with_cryptography(point, message, r, s):
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
    try:
        key.verify(encode_dss_signature(r, s), message, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def verify_with_openssl(work, public_pem, message, r, s):
    # DER of the signature, built by hand so that this check uses nothing of cryptography.
    def integer(n):
        body = n.to_bytes((n.bit_length() + 8) // 8, "big")
        return b"\x02" + bytes([len(body)]) + body
    body = integer(r) + integer(s)
    der = b"\x30" + bytes([len(body)]) + body
    pub, sig, msg = (os.path.join(work, n) for n in ("check.pem", "check.sig", "check.msg"))
    with open(pub, "wb") as f:
        f.write(public_pem)
    with open(sig, "wb") as f:
        f.write(der)
    with open(msg, "wb") as f:
        f.write(message)
    result = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pub, "-signature", sig, msg],
                            capture_output=True)
    return result.returncode == 0


def main():
    vectors = []
    pems = {}
    with tempfile.TemporaryDirectory() as work:
        # The openssl command line, as an operator makes and uses keys.
        key = os.path.join(work, "key.pem")
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
        pub_pem = openssl("pkey", "-in", key, "-pubout")
        point = point_from_spki(openssl("pkey", "-in", key, "-pubout", "-outform", "DER"))
        for name, message in MESSAGES:
            path = os.path.join(work, "message")
            with open(path, "wb") as f:
                f.write(message)
            r, s = der_integers(openssl("dgst", "-sha256", "-sign", key, path))
            assert verify_with_cryptography(point, message, r, s)
            vectors.append(("openssl cli, " + name, point, message, r, s))
        with open(key, "rb") as f:
            pems["p256_private_pkcs8"] = f.read()
        pems["p256_public"] = pub_pem
        pems["p256_public_compressed"] = openssl("ec", "-in", key, "-pubout", "-conv_form",
                                                 "compressed")
        pems["p256_private_encrypted"] = openssl("pkey", "-in", key, "-aes-256-cbc", "-passout",
                                                 "pass:secret")
        openssl_point = point

        # python3-cryptography.
        private = ec.generate_private_key(ec.SECP256R1())
        public_pem = private.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
        point = private.public_key().public_bytes(serialization.Encoding.X962,
                                                  serialization.PublicFormat.UncompressedPoint)
        for name, message in MESSAGES:
            r, s = decode_dss_signature(private.sign(message, ec.ECDSA(hashes.SHA256())))
            assert verify_with_openssl(work, public_pem, message, r, s)
            vectors.append(("python3-cryptography, " + name, point, message, r, s))
        pems["p256_private_sec1"] = private.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
            serialization.NoEncryption())
        cryptography_point = point

    p384 = ec.generate_private_key(ec.SECP384R1())
    pems["p384_public"] = p384.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    pems["p384_private"] = p384.private_bytes(serialization.Encoding.PEM,
                                              serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption())
    secp256k1 = ec.generate_private_key(ec.SECP256K1())
    pems["secp256k1_public"] = secp256k1.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    pems["rsa_public"] = rsa.generate_private_key(65537, 2048).public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    pems["ed25519_public"] = ed25519.Ed25519PrivateKey.generate().public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)

    lines = [
        "// Generated by make_vectors.py (the openssl command line and python3-cryptography, each",
        "// vector checked by the other library). Do not edit; run the script again.",
        "#pragma once",
        "",
        "#include <string_view>",
        "",
        "namespace tolvane::testing_support {",
        "",
        "struct SignatureVector {",
        "  std::string_view source;",
        "  std::string_view key;        // hex, the uncompressed point",
        "  std::string_view message;    // hex",
        "  std::string_view signature;  // hex, r||s",
        "};",
        "",
        "inline constexpr SignatureVector kSignatureVectors[] = {",
    ]
    for source, point, message, r, s in vectors:
        lines.append("    {\"%s\"," % source)
        lines.append("     \"%s\"," % point.hex())
        lines.append("     \"%s\"," % message.hex())
        lines.append("     \"%s\"}," % (r.to_bytes(32, "big") + s.to_bytes(32, "big")).hex())
    lines += ["};", ""]
    lines.append("// The public points of the two libraries' keys, hex.")
    lines.append("inline constexpr std::string_view kOpenSslKey = \"%s\";" % openssl_point.hex())
    lines.append("inline constexpr std::string_view kCryptographyKey = \"%s\";" %
                 cryptography_point.hex())
    lines.append("")
    lines.append("// The openssl key (p256_*, but for the SEC1 one, which is the cryptography key) and")
    lines.append("// keys the reader must refuse. The encrypted one's pass phrase is \"secret\".")
    for name, pem in pems.items():
        camel = "".join(part.capitalize() for part in name.split("_"))
        lines.append("inline constexpr std::string_view kPem%s = R\"(%s)\";" %
                     (camel, pem.decode().rstrip("\n")))
    lines += ["", "}  // namespace tolvane::testing_support", ""]
    with open(OUT, "w") as f:
        f.write("\n".join(lines))
    subprocess.run(["clang-format", "-i", OUT], check=True)
    print("wrote", OUT, file=sys.stderr)


if __name__ == "__main__":
    main()
