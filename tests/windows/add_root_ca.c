/* Adds a PEM certificate to the local machine's trusted root store, as an administrator deploys a
 * company CA on Windows: add_root_ca FILE.pem. The GUI test runs it in its own wine prefix: the CAs
 * the tool adds itself do not reach wine's schannel (Qt passes them as a PKCS#12 without a key, for
 * which wine's PFXImportCertStore returns no store). */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

/* after windows.h, which it needs */
#include <wincrypt.h>

#include <stdio.h>

int main(int argc, char **argv)
{
    static char pem[65536];
    static BYTE der[65536];
    DWORD size = sizeof der;
    if (argc != 2) {
        fprintf(stderr, "usage: add_root_ca FILE.pem\n");
        return 2;
    }
    FILE *file = fopen(argv[1], "rb");
    if (!file) {
        fprintf(stderr, "add_root_ca: cannot open %s\n", argv[1]);
        return 1;
    }
    const size_t length = fread(pem, 1, sizeof pem - 1, file);
    fclose(file);
    if (!CryptStringToBinaryA(pem, (DWORD)length, CRYPT_STRING_BASE64HEADER, der, &size, NULL, NULL)) {
        fprintf(stderr, "add_root_ca: %s holds no PEM certificate (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (!store) {
        fprintf(stderr, "add_root_ca: cannot open the root store (error %lu)\n", GetLastError());
        return 1;
    }
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, NULL);
    const DWORD error = GetLastError();
    CertCloseStore(store, 0);
    if (!added) {
        fprintf(stderr, "add_root_ca: adding the certificate failed (error %lu)\n", error);
        return 1;
    }
    return 0;
}
