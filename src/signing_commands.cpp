// swugimg's commands that make keys and sign: keygen, sign, pubkey and
// revoke; see swugimg(1). The files they write are minisign's own.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "options.h"
#include "signing.h"

// Prints the refusal that refuse() filled in, its name and its text, and hands back the status it
// carries, so a command can end with `return refused(&why)`.
static int refused(const REFUSAL *why)
{
    complain(why->name, why->what, NULL);
    return why->status;
}

// Reads the options and checks the names' count; 0, or the status to end
// with (0 after --help).
static int options_and_names(const COMMAND *c, RESULTS *out, int argc, char **argv, OPTIONS *o, int *first,
                             int least, int most, const char *names)
{
    // A negative status from read_options is turned into -1 here; callers change -1 into exit
    // status 0, the way it ends after --help.
    const int status = read_options(c, out, argc, argv, o, first);

    if (status != 0)
        return status < 0 ? -1 : status;
    // The count of names must lie within least and most: keygen passes 0 and 0, so any name at all
    // is a usage error; sign passes 1 and argc; key_of passes 1 and 1.
    if (argc - *first < least || argc - *first > most)
        return usage(c, names);
    return 0;
}

// A comment minisign reads back: one line, at most `most` bytes.
static bool fits_a_line(const char *comment, size_t most)
{
    // A missing comment passes. Otherwise the length is counted in bytes: a comment of exactly
    // `most` bytes passes and one byte more fails, and a CR or LF anywhere in it fails too.
    return comment == NULL || (strlen(comment) <= most && strpbrk(comment, "\r\n") == NULL);
}

// Standard input is read once at most.
static int stdin_once(const COMMAND *c, const OPTIONS *o, char **names, int count)
{
    // Each of --passfile, -s and -p, and each name given, that names standard input counts one.
    // For example `-s -` together with the image `-` makes two, which is refused before anything
    // is read.
    int reads = is_stdin(o->passfile) + is_stdin(o->secret) + is_stdin(o->public_);

    for (int i = 0; i < count; i++)
        reads += is_stdin(names[i]);
    return reads > 1 ? usage(c, "standard input can be read only once") : 0;
}

// The key that signs, as the options name it: a key file or a pkcs11: URI
// with -s, or a program with --signer, whose key -p names.
static bool open_signer(const OPTIONS *o, SIGNER *s, REFUSAL *why)
{
    // The signer is zeroed first, so that fields which none of the open paths sets start from
    // zero. --signer is tried before -s. Both callers refuse a missing -s when there is no
    // --signer, so o->secret is never NULL by the time it is compared.
    memset(s, 0, sizeof *s);
    if (o->signer != NULL)
        return open_program(o->signer, o->public_, s, why);
    if (strncmp(o->secret, "pkcs11:", 7) == 0)
        return open_token(o->secret, o->passfile, o->public_, s, why);
    // A key file opens with its password taken from --passfile or the terminal. -p is optional on
    // this path.
    if (!open_key_file(o->secret, o->passfile, s, why))
        return false;
    if (o->public_ == NULL)
        return true;
    // A key file's key is its own; -p can only say which it must be.
    KEYRING ring = {};
    // The -p file is loaded into an empty ring, so the key it holds is key[0].
    if (load_key(&ring, o->public_, false) != LOADED)
        return refuse(why, 2, o->public_, "not a public key, or cannot read: %s", strerror(errno));
    // The comparison covers all of s->pub, its id as well as its key bytes. refuse() fills why and
    // yields false, so the whole expression is true only when they match.
    return memcmp(&ring.key[0], &s->pub, sizeof s->pub) == 0 ||
           refuse(why, 2, o->public_, "not the public key of %s", o->secret);
}

// The time a signature says it was made: SOURCE_DATE_EPOCH where it is set,
// so that a release signed twice gives the same bytes, else now.
static bool signing_time(const COMMAND *c, int64_t *t)
{
    const char *given = getenv("SOURCE_DATE_EPOCH");
    uint64_t v = 0;

    if (given == NULL) {
        *t = (int64_t)time(NULL);
        return true;
    }
    // The bound is INT64_MAX, so the cast below cannot turn the value negative. A value that fails
    // here makes the caller end with status 2.
    if (!whole_number(given, given + strlen(given), INT64_MAX, &v)) {
        usage(c, "SOURCE_DATE_EPOCH is not a Unix time");
        return false;
    }
    *t = (int64_t)v;
    return true;
}

// ---- keygen ----------------------------------------------------------------

// Writes a key file's text, as a new file unless -f.
static bool write_key(const char *name, const char *text, size_t n, unsigned flags, bool force)
{
    // Without -f the flag WRITE_NEW is added, so an existing file is not written over. keygen
    // passes WRITE_SECRET only for the secret key.
    if (write_file(name, NULL, 0, reinterpret_cast<const uint8_t *>(text), n, NULL, flags | (force ? 0 : WRITE_NEW)))
        return true;
    // An EEXIST error without -f gets the hint about -f; any other error is shown as errno's text.
    complain(name, "cannot write", errno == EEXIST && !force ? "it exists already; -f replaces it" : strerror(errno));
    return false;
}

int keygen(const COMMAND *c, RESULTS *out, int argc, char **argv)
{
    OPTIONS o;
    REFUSAL why;
    int first;

    // Here -1 from --help becomes 0. Every check below fails before libsodium is needed, a
    // password is asked for, or any file is written.
    int status = options_and_names(c, out, argc, argv, &o, &first, 0, 0, "keygen takes no names");
    if (status != 0)
        return status < 0 ? 0 : status;
    if (o.public_ == NULL || o.secret == NULL)
        return usage(c, "keygen needs the key files to write, -p PUBKEY and -s SECKEY");
    if (strcmp(o.public_, o.secret) == 0)
        return usage(c, "the public and the secret key need a file each");
    if (o.no_password && o.passfile != NULL)
        return usage(c, "-W makes a key without a password, which --passfile would give");
    if (!fits_a_line(o.comment, COMMENT_MAX))
        return usage(c, "the comment is one line of at most 1003 bytes");
    if ((status = stdin_once(c, &o, NULL, 0)) != 0)
        return status;
    if (!crypto_ready())
        return needs_libsodium("keygen needs");
    // Secrets are protected before the first secret is read or made.
    protect_secrets();
    // Neither file is there, or -f: asked before a password is.
    for (const char *name : {o.secret, o.public_})
        // cppcheck-suppress useStlAlgorithm ; a plain loop, as everywhere here
        if (!o.force && file_kind(name) != NO_FILE) {
            // Without -f, either file existing stops keygen before the password prompt. WRITE_NEW
            // in write_key still refuses a file that appears between this check and the write.
            complain(name, "cannot write", "it exists already; -f replaces it");
            return 1;
        }

    SECRET password = {NULL, 0};
    // A failure only sets status. The guarded memory below is still taken, so that the single loop
    // at the end releases whatever exists.
    if (!o.no_password && !get_secret(o.passfile, "password", true, &password, &why))
        status = refused(&why);
    else if (!o.no_password && password.len == 0)
        status = usage(c, "the password is empty; -W makes a key without one");
    SECRET_KEY *key = static_cast<SECRET_KEY *>(secret_memory(sizeof *key));
    SECRET_KEY_FILE *f = static_cast<SECRET_KEY_FILE *>(secret_memory(sizeof *f));
    char *text = static_cast<char *>(secret_memory(KEY_TEXT_MAX));
    // The memory is checked only while status is still 0, so an earlier error keeps its own status
    // and message.
    if (status == 0 && (key == NULL || f == NULL || text == NULL)) {
        complain(NULL, "cannot have guarded memory for the key", NULL);
        status = 2;
    }
    // With -W, NULL is passed in place of a password.
    if (status == 0 && !make_secret_key(o.no_password ? NULL : &password, key, f)) {
        complain(NULL, "cannot make a key: the system gives no random bytes, or scrypt no memory", NULL);
        status = 2;
    }
    // When something has already failed, n stays 0 and nothing is written.
    size_t n = status == 0 ? secret_key_text(f, o.comment, text, KEY_TEXT_MAX) : 0;
    // The secret key is written before the public key, since the public key is derived from it and
    // can be made again.
    if (status == 0 && !write_key(o.secret, text, n, WRITE_SECRET, o.force))
        status = 1;
    PUBLIC_KEY pub;
    if (status == 0) {
        public_key_of(key, &pub);
        n = public_key_text(&pub, o.comment, text, KEY_TEXT_MAX);
        if (!write_key(o.public_, text, n, 0, o.force)) {
            complain(o.secret, "the secret key was written; 'swugimg pubkey' makes its public key again", NULL);
            status = 1;
        }
    }
    // Each of the four secrets that was obtained is handed to forget(); the NULL ones are skipped.
    for (void *secret : {static_cast<void *>(password.text), static_cast<void *>(key), static_cast<void *>(f),
                         static_cast<void *>(text)})
        if (secret != NULL)
            forget(secret);
    return status;
}

// ---- sign ------------------------------------------------------------------

// The default trusted comment, minisign's, with the fields asked for.
static void default_comment(const char *image, int64_t t, const OPTIONS *o, char *comment, size_t room)
{
    // base ends up after the last separator. For example "out/fw.swug" gives "fw.swug", and a
    // backslash counts as a separator only where backslash_is_separator() says so.
    const char *base = image;

    for (const char *p = image; *p != '\0'; p++)
        if (*p == '/' || (*p == '\\' && backslash_is_separator()))
            base = p + 1;
    int n = snprintf(comment, room, "timestamp:%lld\tfile:%s\thashed", (long long)t, base);
    // snprintf returns the length it wanted to write, so each addition is made only while n is
    // still inside room. A truncated comment gets no further fields.
    if (o->seccnt != NULL && n >= 0 && (size_t)n < room)
        n += snprintf(comment + n, room - (size_t)n, "\tseccnt:%s", o->seccnt);
    int64_t expires = 0;
    // sign has already checked the -e value, so it is parsed here again only to write it out as a
    // Unix time.
    if (o->expires != NULL && parse_time(o->expires, &expires) && n >= 0 && (size_t)n < room)
        (void)snprintf(comment + n, room - (size_t)n, "\texpires:%lld", (long long)expires);
}

// The signature file's new text: the signatures it holds already where
// appending, but for the signer's own, then the new one.
static bool new_signatures(const char *name, const SIGNATURE *made, bool append, char *text, size_t *n, REFUSAL *why)
{
    // The existing file is read only with --append.
    SIGNATURE_FILE *sf = append ? static_cast<SIGNATURE_FILE *>(malloc(sizeof *sf)) : NULL;
    bool ok = true;

    *n = 0;
    if (append && sf == NULL)
        return refuse(why, 2, name, "cannot read: %s", strerror(ENOMEM));
    if (sf != NULL) {
        sf->name = name;
        load_signature(sf);
        // A file that is MISSING is no error: the loop below skips it, and the new signature is
        // written alone.
        if (sf->loaded == UNREADABLE)
            ok = refuse(why, 2, name, "cannot read: %s", strerror(sf->error));
        else if (sf->loaded == MALFORMED)
            ok = refuse(why, 2, name, "not a signature file, which --append adds to");
    }
    bool fits = true;
    // A signature already there with the signer's key id is dropped, so signing again replaces it
    // instead of adding a second one.
    for (size_t i = 0; ok && sf != NULL && sf->loaded == LOADED && i < sf->count; i++)
        if (memcmp(sf->sig[i].id, made->id, KEY_ID_SIZE) != 0)
            fits = fits && signature_text(&sf->sig[i], text, SIGNATURE_FILE_MAX + 1, n);
    fits = fits && signature_text(made, text, SIGNATURE_FILE_MAX + 1, n);
    free(sf);
    // A file that cannot be read ends with status 2. Text that would be too long ends with status
    // 1.
    return ok && (fits || refuse(why, 1, name, "would be longer than %d bytes", SIGNATURE_FILE_MAX));
}

// Signs one image that check passes, from the one read that judged it.
static int sign_image(const char *image, const OPTIONS *o, int64_t t, SIGNER *s, uint8_t *hold)
{
    // With no keys, no signature file and no policy, judge_image judges only the image's own form.
    static const KEYRING no_keys = {};
    static const SIGNATURE_FILE no_signature = {};
    static const POLICY no_policy = {};
    // The second field asks for the BLAKE2b digest that sign_prehashed signs, and hold keeps the
    // image's bytes.
    const WANTS w = {false, true, hold};
    char comment[TRUSTED_COMMENT_MAX + 1], text[SIGNATURE_FILE_MAX + 1];
    IMAGE_REPORT r;
    REFUSAL why = {};
    SIGNATURE made;
    size_t n = 0;

    const bool read = read_image(image, &w, &r);
    (void)judge_image(&r, &no_keys, &no_signature, &no_policy);
    if (r.reason != SOUND) {
        complain_fault(image, &r);
        // An image that could not be read gives 2; one that was read but is not sound gives 1.
        return read ? 1 : 2;
    }
    // The -t text is copied as given. fits_a_line has already held it to TRUSTED_COMMENT_MAX
    // bytes, so it fits in comment.
    if (o->trusted != NULL)
        (void)snprintf(comment, sizeof comment, "%s", o->trusted);
    else
        default_comment(image, t, o, comment, sizeof comment);
    made.untrusted = o->comment != NULL ? o->comment : "signature from minisign secret key";
    char *own = NULL;
    const char *name = o->sig_file;
    // sizeof ".minisig" counts the NUL byte. For example "fw.swug" (7 bytes) takes 16 bytes for
    // "fw.swug.minisig".
    if (name == NULL && (own = static_cast<char *>(malloc(strlen(image) + sizeof ".minisig"))) != NULL)
        (void)snprintf(own, strlen(image) + sizeof ".minisig", "%s.minisig", image);
    name = name != NULL ? name : own;
    bool ok = name != NULL || refuse(&why, 2, image, "cannot name its signature: %s", strerror(ENOMEM));
    ok = ok && sign_prehashed(s, r.blake2b, comment, &made, &why) && new_signatures(name, &made, o->append, text, &n, &why);
    // The signature file is never the image, whatever its name.
    const Input input = {r.id, r.bytes, (size_t)r.size};
    if (ok && !write_file(name, NULL, 0, reinterpret_cast<const uint8_t *>(text), n, &input, WRITE_NOT_INPUT))
        ok = refuse(&why, 1, name, "cannot write: %s", errno == EEXIST ? "it may be the image itself" : strerror(errno));
    // The refusal is printed before own is freed.
    const int status = ok ? 0 : refused(&why);
    free(own);  // what the refusal names
    return status;
}

int sign(const COMMAND *c, RESULTS *out, int argc, char **argv)
{
    OPTIONS o;
    REFUSAL why;
    SIGNER s;
    int64_t t = 0;
    int first;

    // At least one image is needed; the upper bound of argc never binds.
    int status = options_and_names(c, out, argc, argv, &o, &first, 1, argc, "sign takes one image or more");
    if (status != 0)
        return status < 0 ? 0 : status;
    const int images = argc - first;
    if (o.signer == NULL && o.secret == NULL)
        return usage(c, "sign needs the key, -s SECKEY, or a signer, --signer PROGRAM with -p PUBKEY");
    // A signer program has no key of its own here, so -p supplies it, and -s would name a second
    // key.
    if (o.signer != NULL && (o.secret != NULL || o.public_ == NULL))
        return usage(c, "--signer takes the public key with -p, and no -s");
    if (o.sig_file != NULL && images > 1)
        return usage(c, "-x takes one image");
    // IMAGE.minisig cannot be named for an image read from standard input.
    for (int i = first; i < argc; i++)
        if (is_stdin(argv[i]) && o.sig_file == NULL)
            return usage(c, "an image on standard input needs its signature file given with -x");
    if (!fits_a_line(o.trusted, TRUSTED_COMMENT_MAX) || !fits_a_line(o.comment, COMMENT_MAX))
        return usage(c, "a comment is one line, of at most 8173 bytes trusted and 1003 untrusted");
    if (o.trusted != NULL && (o.seccnt != NULL || o.expires != NULL))
        return usage(c, "-t gives the whole trusted comment: write seccnt: and expires: into it");
    uint64_t v = 0;
    // Only the range is checked here. default_comment writes the counter's text exactly as it was
    // given.
    if (o.seccnt != NULL && !whole_number(o.seccnt, o.seccnt + strlen(o.seccnt), UINT32_MAX, &v))
        return usage(c, "the security counter is a number from 0 to 4294967295");
    int64_t expires = 0;
    if (o.expires != NULL && !parse_time(o.expires, &expires))
        return usage(c, "a time is a Unix time, or YYYY-MM-DDTHH:MM:SSZ");
    // The clock is read only without -t, whose comment carries any timestamp itself. A failing
    // stdin_once keeps its own status; a failing SOURCE_DATE_EPOCH ends with 2.
    if ((status = stdin_once(c, &o, argv + first, images)) != 0 || (o.trusted == NULL && !signing_time(c, &t)))
        return status != 0 ? status : 2;
    if (!crypto_ready())
        return needs_libsodium("sign needs");
    uint8_t *hold = static_cast<uint8_t *>(malloc(IMAGE_CAPACITY));
    if (hold == NULL) {
        complain(NULL, "cannot have a megabyte to hold an image in", NULL);
        return 2;
    }
    protect_secrets();
    // One password serves every image.
    if (!open_signer(&o, &s, &why)) {
        free(hold);
        return refused(&why);
    }
    // Every image is tried even after one fails, and the worst status wins. For example results of
    // 0, 1 and 2 end the command with 2.
    for (int i = first; i < argc; i++) {
        const int one = sign_image(argv[i], &o, t, &s, hold);
        status = one > status ? one : status;
    }
    close_signer(&s);
    free(hold);
    return status;
}

// ---- pubkey and revoke -----------------------------------------------------

// Opens the key -s names, for pubkey and revoke; 0, or the status to end with.
static int key_of(const COMMAND *c, RESULTS *out, int argc, char **argv, OPTIONS *o, int *first, SIGNER *s)
{
    REFUSAL why;
    // Exactly one name, the file to write. The status is passed back unchanged, -1 included, for
    // the caller to map.
    int status = options_and_names(c, out, argc, argv, o, first, 1, 1, "it takes the one file it writes");
    if (status != 0)
        return status;
    if (o->secret == NULL)
        return usage(c, "the key is given with -s SECKEY");
    if ((status = stdin_once(c, o, NULL, 0)) != 0)
        return status;
    if (!crypto_ready())
        return needs_libsodium("signing keys need");
    protect_secrets();
    // Only the key file or pkcs11: path is possible here, because key_of never sees --signer in
    // the checks above.
    return open_signer(o, s, &why) ? 0 : refused(&why);
}

int pubkey(const COMMAND *c, RESULTS *out, int argc, char **argv)
{
    char text[KEY_TEXT_MAX];
    OPTIONS o;
    SIGNER s;
    int first;

    const int status = key_of(c, out, argc, argv, &o, &first, &s);
    if (status != 0)
        return status < 0 ? 0 : status;
    // Only s.pub is needed, so the signer is closed before anything is written.
    const size_t n = public_key_text(&s.pub, NULL, text, sizeof text);
    close_signer(&s);
    // Flag 0 means no WRITE_NEW, unlike keygen.
    if (write_file(argv[first], NULL, 0, reinterpret_cast<const uint8_t *>(text), n, NULL, 0))
        return 0;
    complain(argv[first], "cannot write", strerror(errno));
    return 1;
}

int revoke(const COMMAND *c, RESULTS *out, int argc, char **argv)
{
    char comment[64], id[2 * KEY_ID_SIZE + 1], untrusted[80], text[SIGNATURE_FILE_MAX + 1];
    uint8_t statement[REVOCATION_SIZE], digest[BLAKE2B_SIZE];
    REFUSAL why = {};
    SIGNATURE made;
    OPTIONS o;
    SIGNER s;
    int64_t t = 0;
    size_t n = 0;
    int first;

    int status = key_of(c, out, argc, argv, &o, &first, &s);
    if (status != 0)
        return status < 0 ? 0 : status;
    // The signer is open at this point, so it is closed on this early return too.
    if (!signing_time(c, &t)) {
        close_signer(&s);
        return 2;
    }
    // id has room for two characters for each id byte, plus the NUL.
    key_id_text(s.pub.id, id);
    (void)snprintf(comment, sizeof comment, "revoke:%s\ttimestamp:%lld", id, (long long)t);
    (void)snprintf(untrusted, sizeof untrusted, "revocation statement of minisign key %s", id);
    made.untrusted = untrusted;
    // The statement is derived from the public key alone. Its BLAKE2b digest is then signed
    // prehashed, the same way an image's digest is.
    revocation_statement(&s.pub, statement);
    DIGEST d;
    digest_start(&d, BLAKE2B);
    digest_add(&d, statement, sizeof statement);
    digest_end(&d, digest);
    // n starts at 0, so the file holds this one signature and nothing else.
    bool ok = sign_prehashed(&s, digest, comment, &made, &why) && signature_text(&made, text, sizeof text, &n);
    // The signer is closed whether or not the signing worked, and before the file is written.
    close_signer(&s);
    if (ok && !write_file(argv[first], NULL, 0, reinterpret_cast<const uint8_t *>(text), n, NULL, 0))
        ok = refuse(&why, 1, argv[first], "cannot write: %s", strerror(errno));
    return ok ? 0 : refused(&why);
}
