/* A stand-in "libkrb5.so.3.3" that exports every bound Kerberos function up
 * to, but not including, krb5_kt_remove_entry. Never called. */
#define STUB(name) \
    __attribute__((visibility("default"))) void name(void) {}
STUB(krb5_init_context)
STUB(krb5_get_init_creds_opt_alloc)
STUB(krb5_get_init_creds_keytab)
STUB(krb5_cc_initialize)
STUB(krb5_get_init_creds_opt_free)
STUB(krb5_cc_default)
STUB(krb5_cc_resolve)
STUB(krb5_kt_add_entry)
STUB(krb5_cc_store_cred)
STUB(krb5_parse_name)
STUB(krb5_free_principal)
STUB(krb5_free_context)
STUB(krb5_principal_compare)
STUB(krb5_kt_free_entry)
STUB(krb5_kt_resolve)
STUB(krb5_free_cred_contents)
STUB(krb5_kt_close)
STUB(krb5_cc_destroy)
STUB(krb5_cc_close)
