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
// The longest comments minisign reads back: an untrusted one, a trusted one.
#define COMMENT_MAX 1003
#define TRUSTED_COMMENT_MAX 8173

typedef struct {
    uint8_t id[KEY_ID_SIZE];
    uint8_t pk[32];  // Ed25519 public key
} PUBLIC_KEY;

// One signature: a block of a signature file.
typedef struct {
    bool hashed;  // "ED": signs the BLAKE2b-512 digest of the file; "Ed": the file itself
    uint8_t id[KEY_ID_SIZE];
    uint8_t sig[64];
    const char *untrusted;  // its untrusted comment, in the file's text
    const char *comment;    // the trusted comment, in the file's text; NULL for signify's, which has none
    uint8_t global[64];     // the signature of sig and comment together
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

// What a file given as a revocation statement turned out to be.
enum Revocation {
    REVOKES,          // a statement by a key of the ring, which is now revoked
    FOR_KEY_NOT_GIVEN,
    NOT_A_STATEMENT,  // no signature file, or one that does not verify as a statement
    UNREADABLE_STATEMENT,  // errno says why
};

// Reads the file `name` as revocation statements of the ring's keys, and
// marks each key one of them revokes.
Revocation load_revocation(KEYRING *ring, const char *name);

// The bytes a key's revocation statement signs: "swugimg-revoke-v1", a zero
// byte, then the key as a key file holds it ("Ed", its id, the key).
#define REVOCATION_SIZE (18 + 2 + KEY_ID_SIZE + 32)
void revocation_statement(const PUBLIC_KEY *key, uint8_t out[REVOCATION_SIZE]);
// Whether s is key's statement that it is revoked: its signature of the
// statement's bytes and its trusted comment verify, and a revoke: field in
// the comment names the key.
bool revokes(const SIGNATURE *s, const PUBLIC_KEY *key);

// The key id as minisign prints it: the 8 bytes as a little-endian number,
// in 16 upper-case hex digits, into 17 bytes of text.
void key_id_text(const uint8_t *id, char *text);

// The field `name` of a trusted comment, whose fields are name:value pairs
// separated by tabs, as minisign writes timestamp: and file:. 0 where it
// has none; 1 with the value from *value up to *end; -1 where it has two.
int comment_field(const char *comment, const char *name, const char **value, const char **end);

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
// The lines of one signature, each ended by "\n", at out + *len, which
// grows by them; false where out has not the room.
bool signature_text(const SIGNATURE *s, char *out, size_t room, size_t *len);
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
