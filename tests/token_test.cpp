// Signing with keys swugimg never holds, black-box: a real PKCS#11 token
// (SoftHSM2, its keys made with pkcs11-tool), a stub module for what
// SoftHSM2 cannot be made to do, and signer programs that misbehave.
// Stock minisign verifies what they sign.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

const std::string PAYLOAD = pattern(5000);

#ifndef SWUG_TEST_SIGNER
#define SWUG_TEST_SIGNER ""
#endif
#ifndef SWUG_TEST_SIGNER_EXE
#define SWUG_TEST_SIGNER_EXE ""
#endif
#ifndef SWUG_PKCS11_STUB
#define SWUG_PKCS11_STUB ""
#endif

// A sandbox with fw.img and the unencrypted minisign keys k and o. Scripts
// find swugimg in $SWUGIMG.
struct Signing {
    Sandbox box;
    Signing()
    {
        std::string program;
        for (const std::string &w : companion_command())
            program += w + " ";
        setenv("SWUGIMG", program.c_str(), 1);
        box.put("fw.img", sound_image(1, "QUILMO SW 1.0.3", PAYLOAD));
        EXPECT_EQ(sh("minisign -G -W -p k.pub -s k.sec >/dev/null && minisign -G -W -p o.pub -s o.sec >/dev/null").status, 0);
    }
    Result sh(const std::string &script) const { return box.run_command({"sh", "-c", script}); }
};

// ---- Signer programs -------------------------------------------------------

// Each behaviour of the test signer, by the name it is run under.
TEST(SwugimgSigner, ProgramsThatSignAndProgramsThatMisbehave)
{
    const std::string signer = testing_windows() ? SWUG_TEST_SIGNER_EXE : SWUG_TEST_SIGNER;
    if (signer.empty())
        GTEST_SKIP() << "the test signer is built with libsodium, and for Windows in the Wine preset";
    if (!on_path("minisign"))
        GTEST_SKIP() << "needs minisign (Debian package minisign)";
    const std::string ext = testing_windows() ? ".exe" : "";
    const struct {
        std::string mode;
        int status;
        std::string err;  // what standard error must hold
    } table[] = {
        {"raw", 0, ""},
        {"base64", 0, ""},
        {"fail", 1, "signer-fail" + ext + ": ended with status 1"},
        {"signal", 1, "signer-signal" + ext + ": ended by signal 9"},
        {"short", 1, "signer-short" + ext + ": gave 63 bytes, where a signature is 64 raw, or 88 in base64"},
        {"silent", 1, "signer-silent" + ext + ": gave 0 bytes"},
        {"flood", 1, "signer-flood" + ext + ": gave more than 256 bytes"},
        {"other", 1, "signer-other" + ext + ": made a signature that does not verify with the public key"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.mode);
        if (row.mode == "signal" && testing_windows())
            continue;  // Windows has no signals
        Signing s;
        const std::string program = s.box.path() + "/signer-" + row.mode + ext;
        fs::copy_file(signer, program);
        setenv("SIGNER_KEY", (s.box.path() + "/k.sec").c_str(), 1);
        setenv("SIGNER_OTHER_KEY", (s.box.path() + "/o.sec").c_str(), 1);
        const Tree before = s.box.tree();
        const Result r = s.sh("SOURCE_DATE_EPOCH=5 $SWUGIMG sign --signer ./signer-" + row.mode + ext + " -p k.pub fw.img");
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        if (row.status != 0) {
            EXPECT_TRUE(same_tree(s.box.tree(), before));
            continue;
        }
        EXPECT_EQ(r.err, "");
        const Result v = s.sh("minisign -Vm fw.img -p k.pub && $SWUGIMG check -p k.pub fw.img");
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_NE(v.out.find("Trusted comment: timestamp:5\tfile:fw.img\thashed\n"), std::string::npos) << v.out;
    }
    unsetenv("SIGNER_KEY");
    unsetenv("SIGNER_OTHER_KEY");
}

// ---- PKCS#11 tokens --------------------------------------------------------

// A SoftHSM2 token "release", PIN 1234, of its own, with keys made by
// pkcs11-tool: Ed25519 "fw-2026" (id 01), RSA "rsa" (02), P-256 "p256"
// (03), and two Ed25519 keys both labelled "twin" (04, 05).
struct Token : Signing {
    std::string why_not, conf;
    Token() : conf(box.aside("softhsm2.conf"))
    {
        if (testing_windows()) {
            why_not = "PKCS#11 modules are Linux libraries here; the Windows helper builds but cannot load them under Wine";
            return;
        }
        if (!on_path("softhsm2-util") || !on_path("pkcs11-tool") || access(MODULE, R_OK) != 0) {
            why_not = "needs SoftHSM2 and pkcs11-tool (Debian packages softhsm2 and opensc)";
            return;
        }
        fs::create_directory(box.aside("tokens"));
        std::ofstream(conf) << "directories.tokendir = " << box.aside("tokens") << "\nobjectstore.backend = file\n"
                            << "log.level = ERROR\n";
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        const std::string tool = std::string("pkcs11-tool --module ") + MODULE + " --token-label release --login --pin 1234 ";
        const Result r = sh("softhsm2-util --init-token --free --label release --pin 1234 --so-pin 5678 >/dev/null && " +
                            tool + "--keypairgen --key-type EC:edwards25519 --label fw-2026 --id 01 >/dev/null && " +
                            tool + "--keypairgen --key-type rsa:2048 --label rsa --id 02 >/dev/null && " +
                            tool + "--keypairgen --key-type EC:prime256v1 --label p256 --id 03 >/dev/null && " +
                            tool + "--keypairgen --key-type EC:edwards25519 --label twin --id 04 >/dev/null && " +
                            tool + "--keypairgen --key-type EC:edwards25519 --label twin --id 05 >/dev/null");
        if (r.status != 0)
            why_not = "SoftHSM2 and pkcs11-tool could not make the keys: " + r.out + r.err;
        box.put("pin", "1234\n");
    }
    ~Token() { unsetenv("SOFTHSM2_CONF"); }
    static constexpr const char *MODULE = "/usr/lib/softhsm/libsofthsm2.so";
};

#define NEEDS_TOKEN(t)                   \
    do {                                 \
        if (!(t).why_not.empty())        \
            GTEST_SKIP() << (t).why_not; \
        if (!on_path("minisign"))        \
            GTEST_SKIP() << "needs minisign (Debian package minisign)"; \
    } while (0)

const std::string SOFTHSM = "module-path=/usr/lib/softhsm/libsofthsm2.so";

// pubkey and sign through URIs in several spellings: minisign verifies what
// they sign, and every spelling picks the same key, with the same id.
TEST(SwugimgToken, SignsThroughUrisInEverySpelling)
{
    Token t;
    NEEDS_TOKEN(t);
    const std::string uris[] = {
        "pkcs11:token=release;object=fw-2026?" + SOFTHSM + "&pin-source=file:pin",
        "pkcs11:object=fw-2026;type=private;token=release?pin-value=1234&" + SOFTHSM,
        "pkcs11:token=rel%65ase;id=%01?" + SOFTHSM + "&pin-source=pin",
        "pkcs11:object=fw-2026;manufacturer=SoftHSM%20project?" + SOFTHSM + "&pin-value=1234&x-vendor=ignored",
        // p11-kit's proxy, where no module is named.
        "pkcs11:token=release;object=fw-2026?pin-value=1234",
    };
    ASSERT_EQ(t.sh("$SWUGIMG pubkey -s '" + uris[0] + "' t.pub").status, 0);
    for (const std::string &uri : uris) {
        SCOPED_TRACE(uri);
        if (uri.find("module-path") == std::string::npos && access("/usr/share/p11-kit/modules/softhsm2.module", R_OK) != 0)
            continue;  // no proxy of SoftHSM2 to ask
        const Result r = t.sh("rm -f fw.img.minisig && $SWUGIMG pubkey -s '" + uri + "' u.pub && cmp t.pub u.pub && "
                              "$SWUGIMG sign -s '" + uri + "' fw.img && minisign -Vqm fw.img -p t.pub && "
                              "$SWUGIMG check -p t.pub fw.img");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    // The key id: the first 8 bytes of the BLAKE2b-512 of the key.
    const Result id = t.sh("python3 -c \"import base64,hashlib; b=base64.b64decode(open('t.pub').read().split()[-1]); "
                           "print(b[2:10] == hashlib.blake2b(b[10:42]).digest()[:8])\"");
    EXPECT_EQ(id.out, "True\n");
}

// A key imported into the token with -p keeps the id devices know it by:
// swugimg keygen makes it, pkcs11-tool moves it into the token.
TEST(SwugimgToken, ImportedKeyKeepsItsIdWithTheKeyFile)
{
    Token t;
    NEEDS_TOKEN(t);
    // The key file's Ed25519 key as PKCS#8, which softhsm2-util imports.
    const Result made = t.sh(
        "$SWUGIMG keygen -W -p m.pub -s m.sec && python3 -c \"import base64\n"
        "raw = base64.b64decode(open('m.sec').read().split()[-1])\n"
        "der = bytes.fromhex('302e020100300506032b657004220420') + raw[62:94]\n"
        "open('m.pem', 'w').write('-----BEGIN PRIVATE KEY-----\\n%s\\n-----END PRIVATE KEY-----\\n' % "
        "base64.b64encode(der).decode())\" && "
        "softhsm2-util --import m.pem --token release --label imported --id 06 --pin 1234 >/dev/null");
    if (made.status != 0)
        GTEST_SKIP() << "softhsm2-util cannot import an Ed25519 key here: " << made.err;
    const std::string uri = "pkcs11:token=release;object=imported?" + SOFTHSM + "&pin-value=1234";
    Result r = t.sh("$SWUGIMG sign -s '" + uri + "' -p m.pub fw.img && minisign -Vqm fw.img -p m.pub && "
                    "$SWUGIMG check -p m.pub fw.img");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = t.sh("$SWUGIMG sign -s '" + uri + "' -p k.pub -x other.sig fw.img");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("k.pub: not the public key of the token's key"), std::string::npos) << r.err;
}

// Every refusal, with nothing written: the token's own words, and a status.
TEST(SwugimgToken, RefusalsWriteNothing)
{
    Token t;
    NEEDS_TOKEN(t);
    const std::string stub = SWUG_PKCS11_STUB;
    const struct {
        std::string name, uri, env;
        int status;
        std::string err;
    } table[] = {
        {"wrong_pin", "pkcs11:object=fw-2026?" + SOFTHSM + "&pin-value=9999", "", 1, "PKCS#11 token: wrong PIN"},
        {"no_such_object", "pkcs11:object=fw-2027?" + SOFTHSM + "&pin-value=1234", "", 2,
         "no private key matches (found: "},
        {"two_match", "pkcs11:object=twin?" + SOFTHSM + "&pin-value=1234", "", 2, "more than one private key matches"},
        {"rsa", "pkcs11:object=rsa?" + SOFTHSM + "&pin-value=1234", "", 2, "the key is not Ed25519 but RSA"},
        {"p256", "pkcs11:object=p256?" + SOFTHSM + "&pin-value=1234", "", 2, "the key is not Ed25519 but ECDSA"},
        {"no_such_token", "pkcs11:token=staging?" + SOFTHSM + "&pin-value=1234", "", 2,
         "no token matches (found: \"release\")"},
        {"another_model", "pkcs11:token=release;model=YubiKey?" + SOFTHSM + "&pin-value=1234", "", 2,
         "no token matches (found: \"release\")"},
        {"not_a_module", "pkcs11:token=release?module-path=/etc/passwd&pin-value=1234", "", 2, "cannot load the module"},
        {"a_library_but_no_module", "pkcs11:token=release?module-path=/lib/x86_64-linux-gnu/libz.so.1&pin-value=1234",
         "", 2, "not a PKCS#11 module"},
        {"pin_source_missing", "pkcs11:object=fw-2026?" + SOFTHSM + "&pin-source=file:/nonexistent", "", 2,
         "/nonexistent: cannot read"},
        {"unknown_path_attribute", "pkcs11:object=fw-2026;colour=red?" + SOFTHSM, "", 2,
         "an attribute that picks no key here: colour"},
        {"attribute_twice", "pkcs11:object=a;object=b?" + SOFTHSM, "", 2, "an attribute given twice: object"},
        {"bad_percent", "pkcs11:object=fw%2?" + SOFTHSM, "", 2, "a character that must be percent-encoded in: object"},
        {"no_eddsa", "pkcs11:token=stub?module-path=" + stub + "&pin-value=1234", "PKCS11_STUB=no-eddsa", 2,
         "the token lacks the EdDSA mechanism"},
        {"module_dies", "pkcs11:token=stub?module-path=" + stub + "&pin-value=1234", "PKCS11_STUB=crash", 2,
         "the PKCS#11 module ended its helper by signal 6"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        if (row.uri.find("module-path=" + stub) != std::string::npos && stub.empty())
            continue;
        const Tree before = t.box.tree();
        const Result r = t.sh("env " + (row.env.empty() ? std::string("A=1") : row.env) + " $SWUGIMG sign -s '" + row.uri +
                              "' fw.img");
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        EXPECT_TRUE(same_tree(t.box.tree(), before));
    }
}

// A public key object that holds the raw 32 bytes, as some tokens write
// it, instead of DER: the stub module's.
TEST(SwugimgToken, RawPublicKeyPoint)
{
    const std::string stub = SWUG_PKCS11_STUB;
    if (testing_windows() || stub.empty())
        GTEST_SKIP() << "the stub module is a Linux library, built with libsodium and pkcs11.h";
    if (!on_path("minisign"))
        GTEST_SKIP() << "needs minisign (Debian package minisign)";
    for (const char *mode : {"raw", "der"}) {
        SCOPED_TRACE(mode);
        Signing s;
        const std::string uri = "pkcs11:token=stub;object=fw?module-path=" + stub + "&pin-value=1234";
        const Result r = s.sh(std::string("export PKCS11_STUB=") + mode + "; $SWUGIMG pubkey -s '" + uri + "' stub.pub && " +
                              "$SWUGIMG sign -s '" + uri + "' fw.img && minisign -Vqm fw.img -p stub.pub");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

}  // namespace
