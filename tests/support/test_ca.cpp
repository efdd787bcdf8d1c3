/*
 * Builds the TLS test material with the openssl command in the object's temporary folder: a CA,
 * two leaf certificates signed by it, a self-signed certificate, then a trust folder holding the
 * CA. The steps run in this order because the leaves need the CA's files. Each step stops make()
 * at the first failure, with error_ set.
 */
#include "test_ca.h"

#include <sys/stat.h>

// The working folder is the temporary one, so relative names such as ca.key land there; the error
// names the subcommand, args[0].
bool TestCa::openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.cwd = dir_.path();
    ProcessResult r = run_process(argv, options, std::chrono::seconds(60));
    if (r.exited && r.exit_status == 0) return true;
    error_ = "openssl " + args[0] + " failed: " + r.err;
    return false;
}

bool TestCa::make() {
    if (dir_.path().empty()) {
        error_ = "no temporary folder";
        return false;
    }
    // The folders must be readable by the scripted server and the tools.
    chmod(dir_.path().c_str(), 0755);
    // Every certificate is valid for two days.
    const std::string days = "2";
    if (!openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                  "ca.pem", "-days", days, "-subj", "/CN=quorvale test CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"}))
        return false;
    struct Leaf {
        const char* name;
        const char* san;
    } leaves[] = {{"good", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                  {"wrong", "subjectAltName=DNS:wrong.example"}};
    // For each leaf, a key and a request carrying its subjectAltName are made, then signed by the
    // CA; -copy_extensions copyall carries the name into the certificate.
    for (const Leaf& leaf : leaves) {
        std::string n = leaf.name;
        if (!openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", n + ".key", "-out",
                      n + ".csr", "-subj", "/CN=" + n, "-addext", leaf.san}) ||
            !openssl({"x509", "-req", "-in", n + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                      "-CAcreateserial", "-out", n + ".pem", "-days", days, "-copy_extensions",
                      "copyall"}))
            return false;
    }
    if (!openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out",
                  "self.pem", "-days", days, "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1,DNS:localhost"}))
        return false;

    // Trusted inside a test: the CA as the bundle file and under its hash.
    if (mkdir(trust_dir().c_str(), 0755) != 0) {
        // mkdir fails when the folder already exists, so a second make() on the same object stops
        // here.
        error_ = "cannot make " + trust_dir();
        return false;
    }
    std::string pem = read_file(ca_cert());
    if (!write_file(trust_dir() + "/ca-certificates.crt", pem)) {
        error_ = "cannot write the bundle";
        return false;
    }
    ProcessOptions options;
    // No working folder is set here; ca_cert() gives the full path. The first output line is the
    // subject hash, and the copy is named after it with ".0", as OpenSSL's hashed certificate
    // folders expect.
    ProcessResult hash =
        run_process({"openssl", "x509", "-noout", "-subject_hash", "-in", ca_cert()}, options,
                    std::chrono::seconds(30));
    std::string h = hash.out.substr(0, hash.out.find('\n'));
    if (h.empty() || !write_file(trust_dir() + "/" + h + ".0", pem)) {
        error_ = "cannot write the hashed CA: " + hash.err;
        return false;
    }
    return true;
}
