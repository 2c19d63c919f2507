"""The other side of the tool page's cryptography, written with python `cryptography`.

Reads one JSON object of jobs on standard input and writes one JSON object of results:
    {"decrypt_envelopes": [{"b64", "password"}], "make_envelopes": [{"alg", "bits", "text", "password"}],
     "rsa": {"public_pem", "private_pem", "ciphertext_b64", "text"}, "hmac": [{"alg", "key", "msg"}],
     "verify": [{"kind", "public_pem", "msg", "sig_hex"}], "sign": [{"kind", "msg"}],
     "agree": [{"curve", "peer_public_pem"}], "kdf": [{"kind", "input", "salt_hex", "bits"}]}
Envelope: algorithm byte (0 GCM, 1 CBC, 2 CTR), key length byte, 16-byte salt, IV (12 or 16),
ciphertext; the key is PBKDF2-HMAC-SHA256 with 100000 iterations.
"""
import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, hmac, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding as apad, rsa, utils, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

HASHES = {"SHA-256": hashes.SHA256, "SHA-384": hashes.SHA384, "SHA-512": hashes.SHA512}
CURVES = {"P-256": ec.SECP256R1, "P-384": ec.SECP384R1, "P-521": ec.SECP521R1}


def pbkdf2(password, salt, length):
    return PBKDF2HMAC(hashes.SHA256(), length, salt, 100000).derive(password.encode())


def decrypt_envelope(data, password):
    alg, klen = data[0], data[1]
    salt = data[2:18]
    ivlen = 12 if alg == 0 else 16
    iv, ct = data[18:18 + ivlen], data[18 + ivlen:]
    key = pbkdf2(password, salt, klen)
    if alg == 0:
        return AESGCM(key).decrypt(iv, ct, None)
    if alg == 1:
        d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
        u = padding.PKCS7(128).unpadder()
        return u.update(d.update(ct) + d.finalize()) + u.finalize()
    d = Cipher(algorithms.AES(key), modes.CTR(iv)).decryptor()
    return d.update(ct) + d.finalize()


def make_envelope(alg, bits, text, password):
    salt = os.urandom(16)
    iv = os.urandom(12 if alg == 0 else 16)
    key = pbkdf2(password, salt, bits // 8)
    data = text.encode()
    if alg == 0:
        ct = AESGCM(key).encrypt(iv, data, None)
    elif alg == 1:
        p = padding.PKCS7(128).padder()
        e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        ct = e.update(p.update(data) + p.finalize()) + e.finalize()
    else:
        # A counter block whose low 64 bits do not wrap within a short text.
        iv = iv[:8] + b"\x00" * 8
        e = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
        ct = e.update(data) + e.finalize()
    return base64.b64encode(bytes([alg, bits // 8]) + salt + iv + ct).decode()


def pems(private_key):
    return {
        "public_pem": private_key.public_key().public_bytes(serialization.Encoding.PEM,
                                                            serialization.PublicFormat.SubjectPublicKeyInfo).decode(),
        "private_pem": private_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                 serialization.NoEncryption()).decode(),
    }


def verify(kind, public_pem, msg, sig):
    key = serialization.load_pem_public_key(public_pem.encode())
    msg = msg.encode()
    try:
        if kind == "RSA-PSS":
            key.verify(sig, msg, apad.PSS(apad.MGF1(hashes.SHA256()), 32), hashes.SHA256())
        elif kind == "RSASSA-PKCS1-v1_5":
            key.verify(sig, msg, apad.PKCS1v15(), hashes.SHA256())
        elif kind == "ECDSA":
            n = len(sig) // 2
            der = utils.encode_dss_signature(int.from_bytes(sig[:n], "big"), int.from_bytes(sig[n:], "big"))
            key.verify(der, msg, ec.ECDSA(hashes.SHA256()))
        else:
            key.verify(sig, msg)
        return True
    except Exception:
        return False


def sign(kind, msg):
    msg = msg.encode()
    if kind in ("RSA-PSS", "RSASSA-PKCS1-v1_5"):
        key = rsa.generate_private_key(65537, 2048)
        pad = apad.PSS(apad.MGF1(hashes.SHA256()), 32) if kind == "RSA-PSS" else apad.PKCS1v15()
        sig = key.sign(msg, pad, hashes.SHA256())
    elif kind == "ECDSA":
        key = ec.generate_private_key(ec.SECP256R1())
        r, s = utils.decode_dss_signature(key.sign(msg, ec.ECDSA(hashes.SHA256())))
        sig = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    else:
        key = ed25519.Ed25519PrivateKey.generate()
        sig = key.sign(msg)
    return {**pems(key), "sig_hex": sig.hex()}


def agree(curve, peer_public_pem):
    peer = serialization.load_pem_public_key(peer_public_pem.encode())
    if curve == "X25519":
        key = x25519.X25519PrivateKey.generate()
        secret = key.exchange(peer)
    else:
        key = ec.generate_private_key(CURVES[curve]())
        secret = key.exchange(ec.ECDH(), peer)
    return {**pems(key), "secret_hex": secret.hex()}


def kdf(kind, text, salt_hex, bits):
    salt = bytes.fromhex(salt_hex)
    if kind == "PBKDF2":
        out = pbkdf2(text, salt, bits // 8)
    else:
        out = HKDF(hashes.SHA256(), bits // 8, salt, b"").derive(text.encode())
    return out.hex()


def main():
    jobs = json.load(sys.stdin)
    out = {}
    if "decrypt_envelopes" in jobs:
        out["decrypt_envelopes"] = []
        for j in jobs["decrypt_envelopes"]:
            try:
                out["decrypt_envelopes"].append(decrypt_envelope(base64.b64decode(j["b64"]), j["password"]).decode())
            except Exception as e:
                out["decrypt_envelopes"].append("ERROR " + type(e).__name__)
    if "make_envelopes" in jobs:
        out["make_envelopes"] = [make_envelope(j["alg"], j["bits"], j["text"], j["password"]) for j in jobs["make_envelopes"]]
    if "rsa" in jobs:
        j = jobs["rsa"]
        oaep = apad.OAEP(apad.MGF1(hashes.SHA256()), hashes.SHA256(), None)
        priv = serialization.load_pem_private_key(j["private_pem"].encode(), None)
        pub = serialization.load_pem_public_key(j["public_pem"].encode())
        out["rsa"] = {
            "plain": priv.decrypt(base64.b64decode(j["ciphertext_b64"]), oaep).decode(),
            "ciphertext_b64": base64.b64encode(pub.encrypt(j["text"].encode(), oaep)).decode(),
        }
    if "hmac" in jobs:
        res = []
        for j in jobs["hmac"]:
            h = hmac.HMAC(j["key"].encode(), HASHES[j["alg"]]())
            h.update(j["msg"].encode())
            res.append(h.finalize().hex())
        out["hmac"] = res
    if "verify" in jobs:
        out["verify"] = [verify(j["kind"], j["public_pem"], j["msg"], bytes.fromhex(j["sig_hex"])) for j in jobs["verify"]]
    if "sign" in jobs:
        out["sign"] = [sign(j["kind"], j["msg"]) for j in jobs["sign"]]
    if "agree" in jobs:
        out["agree"] = [agree(j["curve"], j["peer_public_pem"]) for j in jobs["agree"]]
    if "kdf" in jobs:
        out["kdf"] = [kdf(j["kind"], j["input"], j["salt_hex"], j["bits"]) for j in jobs["kdf"]]
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
