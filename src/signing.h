// Signing, for swugimg: the key that signs, however it is reached (a
// secret key file, a key in a PKCS#11 token, a signer program), passwords
// and PINs, and minisign's prehashed signature made with it. Nothing here
// prints; a refusal says why in words for the caller to print.
#ifndef SWUG_SIGNING_H
#define SWUG_SIGNING_H

#include <stddef.h>
#include <stdint.h>

#include "platform.h"
#include "secret_key.h"
#include "signature.h"

// Why signing cannot go on: the exit status it calls for (1 refused, 2 what
// was given cannot be used), the file it is about (NULL: none) and words.
typedef struct {
    int status;
    const char *name;
    char what[300];
    char held_name[4097];  // the name, where it had to be kept here
} REFUSAL;

// Copies why->name into why, for a name whose holder lets go of it first.
void keep_name(REFUSAL *why);

enum SignerKind { KEY_FILE, TOKEN, PROGRAM };

// Sets why and returns false.
PRINTF_LIKE(4, 5) bool refuse(REFUSAL *why, int status, const char *name, const char *fmt, ...);

// The key that signs, and what reaches it.
typedef struct {
    SignerKind kind;
    PUBLIC_KEY pub;       // what its signatures must verify with; its id is theirs
    SECRET_KEY *key;      // KEY_FILE: the key, in guarded memory
    const char *program;  // PROGRAM: the program
    CHILD token;          // TOKEN: the helper that holds the session
} SIGNER;

// A password or PIN: from the first line of `passfile` ("-": standard
// input) where one is given, else asked on the terminal for `what`, twice
// where `twice`. Nowhere else: no terminal and no passfile is a refusal.
// The caller frees s->text with forget().
bool get_secret(const char *passfile, const char *what, bool twice, SECRET *s, REFUSAL *why);

// The key of a secret key file, unsealed with a password got as above.
bool open_key_file(const char *name, const char *passfile, SIGNER *s, REFUSAL *why);
// A signer program, whose signatures must verify with the public key file
// `pub`, whose id they carry.
bool open_program(const char *program, const char *pub, SIGNER *s, REFUSAL *why);
// A key in a PKCS#11 token, picked by an RFC 7512 URI; with `pub`, it must
// be that key, and its signatures carry that file's key id.
bool open_token(const char *uri, const char *passfile, const char *pub, SIGNER *s, REFUSAL *why);
// Lets go of it, wiping what it held.
void close_signer(SIGNER *s);

// minisign's prehashed signature: the signer signs the BLAKE2b-512 digest
// of a file, then that signature followed by the trusted comment, and both
// must verify with its public key before anything is made of them. Into
// out, whose comment is `comment`.
bool sign_prehashed(SIGNER *s, const uint8_t digest[BLAKE2B_SIZE], const char *comment, SIGNATURE *out,
                    REFUSAL *why);

// What a signer program gave: 64 raw bytes, or their base64 with a line end
// or none; false for anything else.
bool parse_signer_output(const uint8_t *p, size_t n, uint8_t sig[64]);

// The token's side of a signer, in token.cpp.
bool token_signs(SIGNER *s, const uint8_t *m, size_t n, uint8_t sig[64], REFUSAL *why);
void close_token(SIGNER *s);

#endif
