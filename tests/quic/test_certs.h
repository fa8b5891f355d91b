// Throw-away certificate authorities and server certificates for QUIC tests, made with the
// certtool CLI (gnutls-bin), or the openssl CLI when certtool is missing.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace corvane::test {

// Makes short-lived certificates by running command-line tools inside a private temporary
// directory. A TestCertDir creates the directory and picks the tool once; make_ca then yields a
// CA, which make_server_cert uses to sign a leaf for one host. The returned structs hold file
// paths rather than PEM text, so they are usable only while the TestCertDir that made them exists.
// A failing command throws.
struct TestCa {
    std::string cert;  // PEM
    std::string key;
};

struct TestServerCert {
    std::string cert;  // PEM chain (leaf only; the CA is the trust anchor)
    std::string key;
};

class TestCertDir {
public:
    TestCertDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and tmpl
        // then holds the real directory name.
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-certs-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        use_certtool_ = std::system("command -v certtool >/dev/null 2>&1") == 0;
    }
    ~TestCertDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters in a destructor.
        std::filesystem::remove_all(dir_, ec);
    }
    // A copy would share dir_, and whichever object died first would delete the other's files.
    TestCertDir(const TestCertDir&) = delete;
    TestCertDir& operator=(const TestCertDir&) = delete;

    const std::string& dir() const { return dir_; }

    // A self-signed CA; `name` also names its files.
    TestCa make_ca(const std::string& name) {
        TestCa ca{path(name + ".pem"), path(name + ".key")};
        if (use_certtool_) {
            write(path(name + ".tmpl"), "cn = \"" + name + "\"\nca\ncert_signing_key\nexpiration_days = 30\n");
            run("certtool --generate-privkey --key-type=ecdsa --outfile " + q(ca.key));
            run("certtool --generate-self-signed --load-privkey " + q(ca.key) + " --template " +
                q(path(name + ".tmpl")) + " --outfile " + q(ca.cert));
        } else {
            run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=" + name +
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                " -keyout " + q(ca.key) + " -out " + q(ca.cert));
        }
        return ca;
    }

    // A TLS server certificate for DNS name `host`, issued by `ca`.
    TestServerCert make_server_cert(const TestCa& ca, const std::string& host) {
        // The counter keeps files apart when one host gets several certificates: the first for
        // relay.test is relay.test-0.pem, the next relay.test-1.pem. CA files have no counter, so
        // their names must differ within a directory.
        std::string base = host + "-" + std::to_string(counter_++);
        TestServerCert sc{path(base + ".pem"), path(base + ".key")};
        if (use_certtool_) {
            write(path(base + ".tmpl"), "cn = \"" + host + "\"\ndns_name = \"" + host +
                                            "\"\ntls_www_server\nsigning_key\nexpiration_days = 30\n");
            run("certtool --generate-privkey --key-type=ecdsa --outfile " + q(sc.key));
            run("certtool --generate-certificate --load-privkey " + q(sc.key) + " --load-ca-certificate " +
                q(ca.cert) + " --load-ca-privkey " + q(ca.key) + " --template " + q(path(base + ".tmpl")) +
                " --outfile " + q(sc.cert));
        } else {
            // The names and usage go in at the signing step through -extfile, because the request
            // made below carries only the subject.
            write(path(base + ".ext"), "subjectAltName=DNS:" + host + "\nextendedKeyUsage=serverAuth\n");
            run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + host + " -keyout " +
                q(sc.key) + " -out " + q(path(base + ".csr")));
            run("openssl x509 -req -in " + q(path(base + ".csr")) + " -CA " + q(ca.cert) + " -CAkey " + q(ca.key) +
                " -CAcreateserial -days 30 -extfile " + q(path(base + ".ext")) + " -out " + q(sc.cert));
        }
        return sc;
    }

private:
    std::string path(const std::string& file) const { return dir_ + "/" + file; }
    static std::string q(const std::string& s) { return "'" + s + "'"; }
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the next command reads the file.
    static void write(const std::string& file, const std::string& text) { std::ofstream(file) << text; }
    static void run(const std::string& cmd) {
        // The tool's output is discarded, so the exception carries the command line for running it
        // again by hand.
        if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("certificate command failed: " + cmd);
    }

    std::string dir_;
    bool use_certtool_ = true;
    int counter_ = 0;
};

}  // namespace corvane::test
