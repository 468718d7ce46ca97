// Release keys and detached signatures as minisign and signify write them,
// and the SHA-256 digests that swugimg shows. signature.cpp does the work
// with libsodium; signature_none.cpp stands in where the build has none.
// signature_file.cpp loads key and signature files.
#ifndef SWUG_SIGNATURE_H
#define SWUG_SIGNATURE_H

#include <stddef.h>
#include <stdint.h>

#define KEY_ID_SIZE 8
// A key or signature file is a few hundred bytes; one longer than this
// (minisign's longest trusted comment and the lines around it) is refused.
#define SIGNATURE_FILE_MAX 16384
#define BLAKE2B_SIZE 64

typedef struct {
    uint8_t id[KEY_ID_SIZE];
    uint8_t pk[32];  // Ed25519 public key
} PUBLIC_KEY;

// One signature: a block of a signature file.
typedef struct {
    bool hashed;  // "ED": signs the BLAKE2b-512 digest of the file; "Ed": the file itself
    uint8_t id[KEY_ID_SIZE];
    uint8_t sig[64];
    const char *comment;  // the trusted comment, in the file's text; NULL for signify's, which has none
    uint8_t global[64];   // the signature of sig and comment together
} SIGNATURE;

// The blocks one signature file can hold: 16384 bytes hold no more than 70
// of the shortest.
#define MAX_SIGNATURES 72

enum SignatureCheck {
    SIGNED,
    BY_UNKNOWN_KEY,   // made by none of the keys given
    NOT_THE_FILE,     // the file is not the one that was signed
    COMMENT_CHANGED,  // the trusted comment was changed
};

// How loading a key or signature file went.
enum Loaded {
    LOADED,
    MISSING,     // no such file (nor folder)
    UNREADABLE,  // it exists but cannot be read
    MALFORMED,   // not a key, or not a signature
};

// A signature file as loaded, for one image: what came of it, the reason
// it could not be read, and once LOADED its blocks, whose comments point
// into its text.
typedef struct {
    const char *name;  // the file
    char *own_name;    // name, where it was made for the image (IMAGE.minisig) and is the holder's to free
    Loaded loaded;
    int error;  // with UNREADABLE, why
    char text[SIGNATURE_FILE_MAX + 1];
    size_t count;
    SIGNATURE sig[MAX_SIGNATURES];
} SIGNATURE_FILE;

// The release keys given.
#define MAX_KEYS 64
typedef struct {
    PUBLIC_KEY key[MAX_KEYS];
    bool revoked[MAX_KEYS];  // whether a statement made by the key itself revokes it
    size_t count;
} KEYRING;

// Adds a key to the ring: the key file `source`, or with `bare` the key's
// base64 line itself. UNREADABLE leaves the reason in errno. The ring must
// have room.
Loaded load_key(KEYRING *ring, const char *source, bool bare);
// Loads the signature file sf->name into sf.
void load_signature(SIGNATURE_FILE *sf);

// Whether this build has libsodium, and whether it started: both must hold
// to verify and digest.
bool crypto_built(void);
bool crypto_ready(void);

// A public key: a key file's text (its untrusted comment, then the key), or,
// with `bare`, the key's base64 line alone, as minisign -P takes it.
bool parse_public_key(const char *text, size_t n, bool bare, PUBLIC_KEY *key);
// The blocks of a signature file's text, at most `max`, into sigs; false
// for anything that does not parse. Each block is minisign's four lines or
// signify's two; the comments are ended in place, so sigs point into text.
bool parse_signatures(char *text, size_t n, SIGNATURE *sigs, size_t max, size_t *count);
// Checks s with the keys whose id is s's: a signature over the file's
// digest against `blake2b`, one over the file itself against the n bytes at
// `file`. Where SIGNED, *which is the key's place in keys.
SignatureCheck verify_signature(const SIGNATURE *s, const PUBLIC_KEY *keys, size_t count,
                                const uint8_t blake2b[BLAKE2B_SIZE], const uint8_t *file, size_t n, size_t *which);

// A digest taken piece by piece, as a file is read: SHA-256, or BLAKE2b-512
// for a signature over a digest. The room is libsodium's state, whose size
// signature.cpp checks.
enum DigestKind { SHA256, BLAKE2B };
typedef struct {
    DigestKind kind;
    alignas(64) unsigned char state[384];
} DIGEST;

void digest_start(DIGEST *d, DigestKind kind);
void digest_add(DIGEST *d, const uint8_t *p, size_t n);
// BLAKE2B_SIZE bytes for BLAKE2b, 32 for SHA-256.
void digest_end(DIGEST *d, uint8_t *out);
// The SHA-256 digest as 64 lower-case hex digits.
void sha256_end_text(DIGEST *d, char text[65]);

#endif
