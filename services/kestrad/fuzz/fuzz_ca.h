// The trust anchor of the client-side fuzz targets and its CRL (made for
// fuzzing only): the certificates in the seed flights are issued by it, so
// the parsed chains reach path validation, and with the CRL check on, the
// revocation lookup (the ECDSA seed leaf is revoked).
#pragma once

namespace qtls_fuzz {

const char kRootPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBrTCCAVOgAwIBAgIUcQY15CcW9D50jaCcOkXLbDSO4rkwCgYIKoZIzj0EAwIw\n"
    "IzENMAsGA1UECgwERnV6ejESMBAGA1UEAwwJRnV6eiBSb290MCAXDTI2MTIyNjIy\n"
    "MzI0M1oYDzIxMjYxMjAyMjIzMjQzWjAjMQ0wCwYDVQQKDARGdXp6MRIwEAYDVQQD\n"
    "DAlGdXp6IFJvb3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAS4JIz0yhpNUVRY\n"
    "LX34Dd5FQKhmpmiyW+ODqWt5wa9RBv9OWrHZCHB6LTuy4dInB72Vc9U2ZYeHJL0D\n"
    "ciNibCIso2MwYTAdBgNVHQ4EFgQURY3Y1Cu+FVCS72lsLem+kEzl6G4wHwYDVR0j\n"
    "BBgwFoAURY3Y1Cu+FVCS72lsLem+kEzl6G4wDwYDVR0TAQH/BAUwAwEB/zAOBgNV\n"
    "HQ8BAf8EBAMCAQYwCgYIKoZIzj0EAwIDSAAwRQIgAKdadNns7SejGKtQmWHmCTGz\n"
    "Zu9emHB0YYfE7I4Hoi8CIQCyB1Hx2kBMI+Pi5+AmqCDaTYeOVlSnb2h4XvrSLQIS\n"
    "dg==\n"
    "-----END CERTIFICATE-----\n";

const char kRootCrlPem[] =
    "-----BEGIN X509 CRL-----\n"
    "MIIBCDCBrgIBATAKBggqhkjOPQQDAjAjMQ0wCwYDVQQKDARGdXp6MRIwEAYDVQQD\n"
    "DAlGdXp6IFJvb3QXDTI2MTIyNjIyMzY1NloYDzIxMjYxMjAyMjIzNjU2WjAnMCUC\n"
    "FEx8AjvQ4Cx3MczNjabgigmZ4/N+Fw0yNjEyMjYyMjMyNTFaoC8wLTAfBgNVHSME\n"
    "GDAWgBRFjdjUK74VUJLvaWwt6b6QTOXobjAKBgNVHRQEAwIBAjAKBggqhkjOPQQD\n"
    "AgNJADBGAiEAt8UKrnYarZ+Dsjpg6TBcUBe8BSLOG59kDt3r7rUV6ZQCIQD4eOF9\n"
    "1sg5jgYix2prNCUD7hw7wlxRpWnpkayll4RMBA==\n"
    "-----END X509 CRL-----\n";

}  // namespace qtls_fuzz
