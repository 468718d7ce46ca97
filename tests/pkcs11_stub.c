/* A PKCS#11 module for the tests, where SoftHSM2 cannot be made to show
 * what is tested: one token, "stub", PIN 1234, holding one Ed25519 key pair
 * labelled "fw" with id 01, from a fixed seed. $PKCS11_STUB says how it
 * differs from a token that works:
 *
 *   raw        its public key object holds the raw 32 bytes, not DER
 *   no-eddsa   it lacks CKM_EDDSA
 *   crash      it dies signing
 *
 * Only what swugimg-pkcs11 calls is there.
 */
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>
#include <sodium.h>

// Filled by initialize from the seed; sk is the 64-byte secret key form that libsodium's
// crypto_sign_detached takes, and pk is served as the public key's CKA_EC_POINT.
static unsigned char pk[32], sk[64];
// finding is cleared when a template's label or id is not the key's; found ends a search after one
// handle; signing is set by sign_init and cleared only by a finished signature, so each signature
// needs its own C_SignInit.
static int found, finding, signing;
// The class from the template's last CKA_CLASS, or 0 when none is given, which matches neither
// key, so find then returns nothing.
static CK_OBJECT_CLASS wanted;

static int mode(const char *m)
{
    // True only when PKCS11_STUB equals m exactly; unset or any other value gives the working
    // token.
    const char *v = getenv("PKCS11_STUB");
    return v != NULL && strcmp(v, m) == 0;
}

static void pad(CK_UTF8CHAR *f, size_t n, const char *s)
{
    // PKCS#11 text fields are blank-padded, not NUL-terminated; "stub" in the 32-byte label gives
    // 4 letters and 28 spaces. s must not be longer than n.
    memset(f, ' ', n);
    memcpy(f, s, strlen(s));
}

static CK_RV initialize(CK_VOID_PTR args)
{
    unsigned char seed[32];
    (void)args;
    // Every seed byte is 7, so every load yields the same key pair.
    memset(seed, 7, sizeof seed);
    // sodium_init has to succeed before the crypto_sign functions are used.
    if (sodium_init() < 0)
        return CKR_GENERAL_ERROR;
    crypto_sign_seed_keypair(pk, sk, seed);
    return CKR_OK;
}

static CK_RV finalize(CK_VOID_PTR args)
{
    (void)args;
    return CKR_OK;
}

static CK_RV get_info(CK_INFO_PTR info)
{
    memset(info, 0, sizeof *info);
    pad(info->manufacturerID, sizeof info->manufacturerID, "swug tests");
    pad(info->libraryDescription, sizeof info->libraryDescription, "stub");
    return CKR_OK;
}

static CK_RV slot_list(CK_BBOOL present, CK_SLOT_ID_PTR slots, CK_ULONG_PTR n)
{
    (void)present;
    // Two-call pattern: with slots NULL only the count is reported; the single slot has ID 1.
    if (slots != NULL && *n >= 1)
        slots[0] = 1;
    *n = 1;
    return CKR_OK;
}

static CK_RV slot_info(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info)
{
    (void)slot;
    memset(info, 0, sizeof *info);
    pad(info->slotDescription, sizeof info->slotDescription, "stub slot");
    pad(info->manufacturerID, sizeof info->manufacturerID, "swug tests");
    info->flags = CKF_TOKEN_PRESENT;
    return CKR_OK;
}

static CK_RV token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    (void)slot;
    memset(info, 0, sizeof *info);
    pad(info->label, sizeof info->label, "stub");
    pad(info->manufacturerID, sizeof info->manufacturerID, "swug tests");
    pad(info->model, sizeof info->model, "stub");
    pad(info->serialNumber, sizeof info->serialNumber, "0001");
    info->flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    return CKR_OK;
}

static CK_RV mechanisms(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR n)
{
    // The no-eddsa mode reports only CKM_SHA256, so a caller checking the list finds no CKM_EDDSA.
    const CK_ULONG count = mode("no-eddsa") ? 1 : 2;
    (void)slot;
    // A list too small for count is left untouched, yet *n still becomes count and CKR_OK is
    // returned.
    if (list != NULL && *n >= count) {
        list[0] = CKM_SHA256;
        if (count == 2)
            list[1] = CKM_EDDSA;
    }
    *n = count;
    return CKR_OK;
}

static CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR s)
{
    (void)slot, (void)flags, (void)app, (void)notify;
    *s = 1;
    return CKR_OK;
}

static CK_RV close_session(CK_SESSION_HANDLE s)
{
    (void)s;
    return CKR_OK;
}

static CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG n)
{
    (void)s, (void)user;
    // The PIN must be exactly the 4 bytes 1234; "12345" fails by its length alone.
    return n == 4 && memcmp(pin, "1234", 4) == 0 ? CKR_OK : CKR_PIN_INCORRECT;
}

static CK_RV logout(CK_SESSION_HANDLE s)
{
    (void)s;
    return CKR_OK;
}

/* Object 1 is the private key, object 2 the public; a template picks by
 * class, and the label and id, where given, must be the key's. */
static CK_RV find_init(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n)
{
    (void)s;
    // Resetting here lets each new search find the key again.
    finding = 1;
    found = 0;
    wanted = 0;
    for (CK_ULONG i = 0; i < n; i++) {
        if (t[i].type == CKA_CLASS)
            wanted = *(CK_OBJECT_CLASS *)t[i].pValue;
        // The label must be exactly the 2 bytes fw; "fw2" fails on its length.
        if (t[i].type == CKA_LABEL && (t[i].ulValueLen != 2 || memcmp(t[i].pValue, "fw", 2) != 0))
            finding = 0;
        if (t[i].type == CKA_ID && (t[i].ulValueLen != 1 || *(unsigned char *)t[i].pValue != 1))
            finding = 0;
    }
    return CKR_OK;
}

static CK_RV find(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR o, CK_ULONG max, CK_ULONG_PTR n)
{
    (void)s;
    *n = 0;
    // At most one handle per search: the next call returns 0 objects, which ends the caller's
    // loop.
    if (finding && !found && max > 0 && (wanted == CKO_PRIVATE_KEY || wanted == CKO_PUBLIC_KEY)) {
        o[0] = wanted == CKO_PRIVATE_KEY ? 1 : 2;
        *n = 1;
        found = 1;
    }
    return CKR_OK;
}

static CK_RV find_final(CK_SESSION_HANDLE s)
{
    (void)s;
    return CKR_OK;
}

static CK_RV attribute(CK_ATTRIBUTE_PTR a, const void *value, CK_ULONG n)
{
    // With pValue NULL only the length is reported; a buffer that is too short gets
    // CKR_BUFFER_TOO_SMALL and is not written.
    if (a->pValue != NULL && a->ulValueLen < n)
        return CKR_BUFFER_TOO_SMALL;
    if (a->pValue != NULL)
        memcpy(a->pValue, value, n);
    a->ulValueLen = n;
    return CKR_OK;
}

static CK_RV get_attributes(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n)
{
    static const unsigned char oid[] = {0x06, 0x03, 0x2B, 0x65, 0x70}, id = 1;
    const CK_KEY_TYPE type = CKK_EC_EDWARDS;
    // A DER OCTET STRING: tag 04, length 0x20 = 32, then the 32 key bytes, 34 in all.
    unsigned char point[34] = {0x04, 0x20};
    CK_RV rv = CKR_OK;

    (void)s;
    memcpy(point + 2, pk, 32);
    // Stops at the first attribute that fails, leaving later ones as they were; an unknown type
    // gives CKR_ATTRIBUTE_TYPE_INVALID.
    for (CK_ULONG i = 0; i < n && rv == CKR_OK; i++) {
        switch (t[i].type) {
        case CKA_KEY_TYPE: rv = attribute(&t[i], &type, sizeof type); break;
        case CKA_EC_PARAMS: rv = attribute(&t[i], oid, sizeof oid); break;
        case CKA_ID: rv = attribute(&t[i], &id, 1); break;
        case CKA_LABEL: rv = attribute(&t[i], "fw", 2); break;
        case CKA_EC_POINT:
            // Only the public key, object 2, has a point; the raw mode returns pk without the
            // 2-byte header.
            rv = o == 2 ? (mode("raw") ? attribute(&t[i], pk, 32) : attribute(&t[i], point, 34)) : CKR_ATTRIBUTE_TYPE_INVALID;
            break;
        default: rv = CKR_ATTRIBUTE_TYPE_INVALID;
        }
    }
    return rv;
}

static CK_RV sign_init(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key)
{
    (void)s;
    // Only CKM_EDDSA with the private key, handle 1, is accepted.
    signing = m->mechanism == CKM_EDDSA && key == 1;
    return signing ? CKR_OK : CKR_MECHANISM_INVALID;
}

static CK_RV sign(CK_SESSION_HANDLE s, CK_BYTE_PTR m, CK_ULONG n, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len)
{
    (void)s;
    if (!signing)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (mode("crash"))
        abort();  // a failed assertion; a sanitizer leaves SIGABRT alone
    // A size query or a short buffer reports 64 and leaves signing set, so the caller can call
    // again with room.
    if (sig == NULL || *sig_len < 64) {
        *sig_len = 64;
        return sig == NULL ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    // Pure Ed25519 over the message as given, with no prehash.
    crypto_sign_detached(sig, NULL, m, n, sk);
    *sig_len = 64;
    signing = 0;
    return CKR_OK;
}

// Entries not named here are null pointers.
static CK_FUNCTION_LIST functions = {
    .version = {2, 40},
    .C_Initialize = initialize,
    .C_Finalize = finalize,
    .C_GetInfo = get_info,
    .C_GetSlotList = slot_list,
    .C_GetSlotInfo = slot_info,
    .C_GetTokenInfo = token_info,
    .C_GetMechanismList = mechanisms,
    .C_OpenSession = open_session,
    .C_CloseSession = close_session,
    .C_Login = login,
    .C_Logout = logout,
    .C_GetAttributeValue = get_attributes,
    .C_FindObjectsInit = find_init,
    .C_FindObjects = find,
    .C_FindObjectsFinal = find_final,
    .C_SignInit = sign_init,
    .C_Sign = sign,
};

// The module's only exported symbol; it hands out the static table above.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    *list = &functions;
    return CKR_OK;
}
