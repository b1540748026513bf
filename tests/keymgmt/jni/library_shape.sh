#!/bin/sh
# libvyqjni's exports and NEEDED list: exactly the bridge's functions, no
# JNI naming-rule symbol, no version function, and only the extension, the
# key library, chkmem and the C/C++ (and sanitizer) runtimes.
set -eu
lib=$1
expected="BridgeHwDecData BridgeHwEncData BridgeHwGetCipherLen BridgeHwGetDecExtraData BridgeHwGetEncExtraData
BridgeHwGetPersistentDataLen BridgeHwInitKeyMgr BridgeHwLoadRootkey BridgeHwNewRootKey BridgeHwRemoveKey
BridgeHwUninitKeyMgr BridgeHwUnloadKey BridgeLogger BridgeMkHasChanged BridgeUpdateKsfDone CheckAndClearExp
CheckBridgeHwEncDecDataParams CheckEnvAndHwCtx CheckEnvAndHwCtxAndHandle CheckHwGetEncDecExtraDataParams GetJniEnv
GetJniLogLevel GetJniVersion GetJvm InitJniHwCallBack InitJniLogger InitJniNotifyCallback JNI_OnLoad JNI_OnUnload
JniCleanMemory JniFreeMem JniKeActiveNewKey JniKeCheckAndUpdateMk JniKeDecryptByDomain JniKeEncryptByDomain
JniKeExportKsf JniKeExportMkFile JniKeFinalize JniKeGenSecByteKey JniKeGenSecKey JniKeGetKeyByID JniKeGetMaxMkID
JniKeGetMkCount JniKeGetMkInfo JniKeHmacByDomain JniKeHmacByDomainV2 JniKeHmacVerifyByDomain JniKeImportKsf
JniKeImportMkFile JniKeInitialize JniKeIsExistMkID JniKePrintAllInfoToLog JniKeReEncryptByDomain JniKeRefreshMkMask
JniKeRegisterByteKey JniKeRegisterKey JniKeRemoveKeyByID JniKeSecEraseKeystore JniKeSetLogLevel JniKeUpdateRootKey
JniLogDebug JniLogError JniLogInfo JniLogTrace JniLogWarn JnikeDeleteSem JnikeProtectPwdEx JnikeVerifyPwdEx
LockLogger NewMkInfo SetJniLogLevel SetJniVersion SetJvm UnLockLogger UninitJniHwCallBack UninitJniLogger
UninitJniNotifyCallback"
status=0
found=$(mktemp)
want=$(mktemp)
trap 'rm -f "$found" "$want"' EXIT
nm -D --defined-only "$lib" | awk '{print $NF}' | sort > "$found"
echo "$expected" | tr ' ' '\n' | grep -v '^$' | sort > "$want"
if ! diff "$found" "$want"; then
    echo "exports differ (< found, > expected)"
    status=1
fi
if grep -e '^Java_' -e 'Version' "$found" | grep -v -x -e GetJniVersion -e SetJniVersion; then
    echo "a Java_ symbol or a version function is exported"
    status=1
fi
for needed in $(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $needed in
        libvyqext.so* | libvyq.so* | libchkmem.so* | libc.so* | libm.so* | libgcc_s.so* | libstdc++.so* | \
        libpthread.so* | libdl.so* | ld-linux*.so* | libasan.so* | libubsan.so*) ;;
        *) echo "unexpected NEEDED entry $needed"; status=1 ;;
    esac
done
exit $status
