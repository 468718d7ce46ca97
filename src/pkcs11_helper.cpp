// swugimg-pkcs11: holds a PKCS#11 module for swugimg, in a process of its
// own, so that a vendor's module never shares swugimg's memory, and so that
// a swugimg linked statically can use a module that starts threads. It
// talks with swugimg over its standard input and output, in frames of a
// type byte, a 32-bit little-endian length and the bytes:
//
//   swugimg -> helper            helper -> swugimg
//   U  the URI                   T  login needed (1 byte), the token's label
//   P  the PIN (empty: none)     K  the Ed25519 public key, 32 bytes
//   S  a message                 G  its Ed25519 signature, 64 bytes
//                                E  why not: an exit status byte, words
//
// At the end of its input it logs out, closes the session and finalizes
// the module. It is swugimg's, not a program to be run by hand.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

#include "pkcs11_uri.h"
#include "platform.h"

#define FRAME_MAX 16384

typedef struct {
    char type;
    uint32_t len;
    uint8_t data[FRAME_MAX + 1];  // and a zero byte after them
} FRAME;

// What the helper holds, let go of in reverse order on every path.
typedef struct {
    void *module;
    CK_FUNCTION_LIST *f;
    bool initialized, logged_in;
    CK_SESSION_HANDLE session;
    bool session_open;
    CK_SLOT_ID slot;
    CK_OBJECT_HANDLE key;
} HELD;

static bool get_frame(FRAME *fr)
{
    uint8_t head[5];

    if (fread(head, 1, sizeof head, stdin) != sizeof head)
        return false;
    fr->type = (char)head[0];
    fr->len = (uint32_t)head[1] | (uint32_t)head[2] << 8 | (uint32_t)head[3] << 16 | (uint32_t)head[4] << 24;
    if (fr->len > FRAME_MAX || fread(fr->data, 1, fr->len, stdin) != fr->len)
        return false;
    fr->data[fr->len] = 0;
    return true;
}

static bool put_frame(char type, const void *p, size_t n)
{
    const uint8_t head[5] = {(uint8_t)type, (uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};

    return fwrite(head, 1, sizeof head, stdout) == sizeof head && fwrite(p, 1, n, stdout) == n && fflush(stdout) == 0;
}

// Tells swugimg why not, with the exit status it calls for; returns false.
PRINTF_LIKE(2, 3) static bool refuse(int status, const char *fmt, ...)
{
    char words[512];
    va_list ap;

    words[0] = (char)status;
    va_start(ap, fmt);
    const int n = vsnprintf(words + 1, sizeof words - 1, fmt, ap);
    va_end(ap);
    (void)put_frame('E', words, 1 + (n < 0 ? 0 : n >= (int)sizeof words - 1 ? sizeof words - 2 : (size_t)n));
    return false;
}

// The name of a PKCS#11 return value, for the words of a refusal.
static const char *rv_name(CK_RV rv)
{
    static const struct {
        CK_RV rv;
        const char *name;
    } names[] = {
        {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},       {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
        {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},           {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
        {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},         {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
        {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"}, {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
        {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
        {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"}, {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
        {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},           {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
        {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},       {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
    };
    static char other[32];

    for (const auto &n : names)
        // cppcheck-suppress useStlAlgorithm ; a plain loop, as everywhere here
        if (n.rv == rv)
            return n.name;
    (void)snprintf(other, sizeof other, "CKR 0x%lX", (unsigned long)rv);
    return other;
}

// A blank-padded PKCS#11 text field as a C string.
static void field_text(const CK_UTF8CHAR *f, size_t n, char *out)
{
    while (n > 0 && f[n - 1] == ' ')
        n--;
    memcpy(out, f, n);
    out[n] = '\0';
}

static bool same_field(const char *want, const CK_UTF8CHAR *f, size_t n)
{
    char have[65];

    field_text(f, n, have);
    return want == NULL || strcmp(want, have) == 0;
}

// Loads the module the URI names, or p11-kit's proxy of every module
// registered, and starts it.
static bool start_module(const PKCS11_URI *u, HELD *h)
{
    const char *path = u->module_path != NULL ? u->module_path : proxy_module();
    CK_C_GetFunctionList get = NULL;
    CK_INFO info;

    if (u->module_name != NULL && u->module_path == NULL)
        return refuse(2, "module-name is not taken; give the module with module-path");
    if (path == NULL)
        return refuse(2, "no module-path, and p11-kit's proxy module is not installed (Debian: apt-get install "
                         "p11-kit-modules)");
    char why[512];
    h->module = load_module(path, why, sizeof why);
    if (h->module == NULL)
        return refuse(2, "%s: cannot load the module: %s", path, why);
    get = reinterpret_cast<CK_C_GetFunctionList>(module_symbol(h->module, "C_GetFunctionList"));
    if (get == NULL || get(&h->f) != CKR_OK || h->f == NULL)
        return refuse(2, "%s: not a PKCS#11 module", path);
    const CK_RV rv = h->f->C_Initialize(NULL);
    if (rv != CKR_OK)
        return refuse(2, "%s: cannot start the module: %s", path, rv_name(rv));
    h->initialized = true;
    if (h->f->C_GetInfo(&info) != CKR_OK)
        return refuse(2, "%s: the module says nothing of itself", path);
    if (!same_field(u->library_manufacturer, info.manufacturerID, sizeof info.manufacturerID) ||
        !same_field(u->library_description, info.libraryDescription, sizeof info.libraryDescription) ||
        (u->has_library_version && (info.libraryVersion.major != u->library_major ||
                                    info.libraryVersion.minor != u->library_minor)))
        return refuse(2, "%s: the module is not the library the URI names", path);
    return true;
}

// The one token the URI picks, and whether it needs a PIN.
static bool find_token(const PKCS11_URI *u, HELD *h, CK_TOKEN_INFO *token)
{
    CK_SLOT_ID slots[64];
    CK_ULONG count = 64, matched = 0;
    char found[1024] = "", label[33];

    if (h->f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK)
        return refuse(2, "cannot list the tokens");
    for (CK_ULONG i = 0; i < count; i++) {
        CK_SLOT_INFO slot;
        CK_TOKEN_INFO info;
        // A token not initialized holds no key.
        if (h->f->C_GetSlotInfo(slots[i], &slot) != CKR_OK || h->f->C_GetTokenInfo(slots[i], &info) != CKR_OK ||
            (info.flags & CKF_TOKEN_INITIALIZED) == 0)
            continue;
        field_text(info.label, sizeof info.label, label);
        (void)snprintf(found + strlen(found), sizeof found - strlen(found), "%s\"%s\"", found[0] != '\0' ? ", " : "", label);
        if (!same_field(u->token, info.label, sizeof info.label) ||
            !same_field(u->manufacturer, info.manufacturerID, sizeof info.manufacturerID) ||
            !same_field(u->model, info.model, sizeof info.model) ||
            !same_field(u->serial, info.serialNumber, sizeof info.serialNumber) ||
            !same_field(u->slot_description, slot.slotDescription, sizeof slot.slotDescription) ||
            !same_field(u->slot_manufacturer, slot.manufacturerID, sizeof slot.manufacturerID) ||
            (u->has_slot_id && slots[i] != u->slot_id))
            continue;
        if (matched++ == 0) {
            h->slot = slots[i];
            *token = info;
        }
    }
    if (matched == 0)
        return refuse(2, "no token matches (found: %s)", count > 0 ? found : "none");
    if (matched > 1)
        return refuse(2, "%lu tokens match (%s); name one with token=", (unsigned long)matched, found);
    return true;
}

// Whether the token signs with CKM_EDDSA.
static bool has_eddsa(HELD *h)
{
    CK_MECHANISM_TYPE m[256];
    CK_ULONG n = 256;

    if (h->f->C_GetMechanismList(h->slot, m, &n) != CKR_OK)
        return false;
    for (CK_ULONG i = 0; i < n; i++)
        if (m[i] == CKM_EDDSA)
            return true;
    return false;
}

static bool log_in(HELD *h, const FRAME *pin, bool protected_path)
{
    const CK_RV rv = h->f->C_Login(h->session, CKU_USER, protected_path ? NULL : const_cast<CK_UTF8CHAR *>(pin->data),
                                   protected_path ? 0 : pin->len);
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
        h->logged_in = rv == CKR_OK;
        return true;
    }
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE)
        return refuse(1, "wrong PIN");
    if (rv == CKR_PIN_LOCKED)
        return refuse(1, "the PIN is locked");
    return refuse(rv == CKR_PIN_EXPIRED ? 1 : 2, "cannot log in: %s", rv_name(rv));
}

// The handles of the objects of class `cls` that the URI's object and id
// pick, up to `room`; their count, or -1 where they cannot be searched.
static long find_objects(HELD *h, const PKCS11_URI *u, CK_OBJECT_CLASS cls, const uint8_t *id, size_t id_len,
                         CK_OBJECT_HANDLE *found, CK_ULONG room)
{
    CK_ATTRIBUTE want[3] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_ULONG n = 1, count = 0;

    if (u->object != NULL)
        want[n++] = {CKA_LABEL, const_cast<char *>(u->object), (CK_ULONG)strlen(u->object)};
    if (id != NULL)
        want[n++] = {CKA_ID, const_cast<uint8_t *>(id), (CK_ULONG)id_len};
    if (h->f->C_FindObjectsInit(h->session, want, n) != CKR_OK)
        return -1;
    const CK_RV rv = h->f->C_FindObjects(h->session, found, room, &count);
    (void)h->f->C_FindObjectsFinal(h->session);
    return rv == CKR_OK ? (long)count : -1;
}

// An object's label, for the words of a refusal.
static void label_of(HELD *h, CK_OBJECT_HANDLE o, char *out, size_t room)
{
    CK_ATTRIBUTE a = {CKA_LABEL, out, (CK_ULONG)(room - 1)};

    if (h->f->C_GetAttributeValue(h->session, o, &a, 1) != CKR_OK || a.ulValueLen >= room)
        a.ulValueLen = 0;
    out[a.ulValueLen] = '\0';
}

// The one private key the URI picks, which must be Ed25519.
static bool find_key(HELD *h, const PKCS11_URI *u)
{
    CK_OBJECT_HANDLE keys[16];
    CK_KEY_TYPE type = 0;
    uint8_t params[64];
    CK_ATTRIBUTE a[] = {{CKA_KEY_TYPE, &type, sizeof type}, {CKA_EC_PARAMS, params, sizeof params}};

    const long n = find_objects(h, u, CKO_PRIVATE_KEY, u->has_id ? u->id : NULL, u->id_len, keys, 16);
    if (n < 0)
        return refuse(2, "cannot search the token's keys");
    if (n != 1) {
        CK_OBJECT_HANDLE all[16];
        char found[1024] = "", label[256];
        const PKCS11_URI any = {};
        const long m = find_objects(h, &any, CKO_PRIVATE_KEY, NULL, 0, all, 16);
        for (long i = 0; i < m; i++) {
            label_of(h, all[i], label, sizeof label);
            (void)snprintf(found + strlen(found), sizeof found - strlen(found), "%s\"%s\"", i > 0 ? ", " : "", label);
        }
        return refuse(2, n == 0 ? "no private key matches (found: %s)" : "more than one private key matches (found: %s)",
                      m > 0 ? found : "none");
    }
    h->key = keys[0];
    if (h->f->C_GetAttributeValue(h->session, h->key, a, 1) != CKR_OK)
        return refuse(2, "cannot tell the key's type");
    if (type != CKK_EC_EDWARDS)
        return refuse(2, "the key is not Ed25519 but %s", type == CKK_RSA ? "RSA" : type == CKK_EC ? "ECDSA" : "of another type");
    // The curve: by its OID, 1.3.101.112, or by the name some tokens write.
    static const uint8_t oid[] = {0x06, 0x03, 0x2B, 0x65, 0x70};
    static const uint8_t name[] = {0x13, 0x0C, 'e', 'd', 'w', 'a', 'r', 'd', 's', '2', '5', '5', '1', '9'};
    if (h->f->C_GetAttributeValue(h->session, h->key, a + 1, 1) == CKR_OK &&
        !(a[1].ulValueLen == sizeof oid && memcmp(params, oid, sizeof oid) == 0) &&
        !(a[1].ulValueLen == sizeof name && memcmp(params, name, sizeof name) == 0))
        return refuse(2, "the key is not Ed25519 but on another Edwards curve");
    return true;
}

// The public key of the pair: the public key object with the private
// key's id, holding its point as DER or as the raw 32 bytes.
static bool public_key(HELD *h, const PKCS11_URI *u, uint8_t pk[32])
{
    uint8_t id[256], point[64];
    CK_ATTRIBUTE a = {CKA_ID, id, sizeof id}, p = {CKA_EC_POINT, point, sizeof point};
    CK_OBJECT_HANDLE pub;

    const bool has_id = h->f->C_GetAttributeValue(h->session, h->key, &a, 1) == CKR_OK;
    if (find_objects(h, u, CKO_PUBLIC_KEY, has_id ? id : NULL, has_id ? a.ulValueLen : 0, &pub, 1) != 1)
        return refuse(2, "no public key object matches the private key");
    if (h->f->C_GetAttributeValue(h->session, pub, &p, 1) != CKR_OK)
        return refuse(2, "cannot read the public key");
    if (p.ulValueLen == 34 && point[0] == 0x04 && point[1] == 0x20)
        memcpy(pk, point + 2, 32);
    else if (p.ulValueLen == 32)
        memcpy(pk, point, 32);
    else
        return refuse(2, "the public key is not an Ed25519 point");
    return true;
}

static bool sign(HELD *h, const FRAME *m)
{
    CK_MECHANISM eddsa = {CKM_EDDSA, NULL, 0};
    uint8_t sig[64];
    CK_ULONG n = sizeof sig;

    CK_RV rv = h->f->C_SignInit(h->session, &eddsa, h->key);
    if (rv == CKR_OK)
        rv = h->f->C_Sign(h->session, const_cast<uint8_t *>(m->data), m->len, sig, &n);
    if (rv != CKR_OK || n != sizeof sig)
        return refuse(rv == CKR_PIN_EXPIRED || rv == CKR_USER_NOT_LOGGED_IN ? 1 : 2, "cannot sign: %s", rv_name(rv));
    return put_frame('G', sig, sizeof sig);
}

static void let_go(HELD *h)
{
    if (h->logged_in)
        (void)h->f->C_Logout(h->session);
    if (h->session_open)
        (void)h->f->C_CloseSession(h->session);
    if (h->initialized)
        (void)h->f->C_Finalize(NULL);
    if (h->module != NULL)
        unload_module(h->module);
}

static bool serve(HELD *h, FRAME *fr)
{
    PKCS11_URI *u = static_cast<PKCS11_URI *>(malloc(sizeof *u));
    CK_TOKEN_INFO token = {};
    char why[256];
    uint8_t pk[32];

    if (u == NULL || !get_frame(fr) || fr->type != 'U') {
        free(u);
        return refuse(2, "was not given a URI");
    }
    bool ok = parse_pkcs11_uri(reinterpret_cast<char *>(fr->data), u, why, sizeof why) || refuse(2, "%s", why);
    // (A module that starts has its functions; the analyser cannot see
    // through refuse's variable arguments that every failure returns false.)
    ok = ok && start_module(u, h) && h->f != NULL && find_token(u, h, &token);
    ok = ok && (has_eddsa(h) || refuse(2, "the token lacks the EdDSA mechanism (CKM_EDDSA)"));
    if (ok) {
        const CK_RV rv = h->f->C_OpenSession(h->slot, CKF_SERIAL_SESSION, NULL, NULL, &h->session);
        h->session_open = rv == CKR_OK;
        ok = h->session_open || refuse(2, "cannot open a session: %s", rv_name(rv));
    }
    const bool protected_path = (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    const uint8_t login = ok && (token.flags & CKF_LOGIN_REQUIRED) != 0 && !protected_path;
    if (ok) {
        char label[33], told[1 + 33];
        field_text(token.label, sizeof token.label, label);
        told[0] = (char)login;
        (void)snprintf(told + 1, sizeof told - 1, "%s", label);
        ok = put_frame('T', told, 1 + strlen(label));
    }
    if (ok && (token.flags & CKF_LOGIN_REQUIRED) != 0) {
        ok = get_frame(fr) && fr->type == 'P' && log_in(h, fr, protected_path);
        wipe(fr->data, fr->len);
    }
    ok = ok && find_key(h, u) && public_key(h, u, pk) && put_frame('K', pk, sizeof pk);
    while (ok && get_frame(fr))
        ok = fr->type == 'S' ? sign(h, fr) : refuse(2, "was given a frame it does not know");
    free(u);
    return ok;
}

int main(void)
{
    static FRAME frame;
    HELD held = {};

    protect_secrets();
    binary_stdio();
    const bool ok = serve(&held, &frame);
    let_go(&held);
    wipe(frame.data, sizeof frame.data);
    return ok ? 0 : 1;
}
