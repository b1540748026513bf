package ryxtest;

import com.tarvek.vyq.common.IHardwareCallback;
import com.tarvek.vyq.common.JNIRefObj;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import javax.crypto.Cipher;
import javax.crypto.KeyGenerator;
import javax.crypto.SecretKey;
import javax.crypto.spec.GCMParameterSpec;

/**
 * A hardware key manager over AES-GCM. Root keys are named by 16 random
 * bytes (the persistent data); a second instance built over the same
 * KeyState opens them. It can be told to throw, return null or return
 * extra bytes.
 */
public class FakeHardware implements IHardwareCallback {
    public static class KeyState {
        final Map<String, SecretKey> keys = new HashMap<>();
    }

    public enum Fault { NONE, THROW, NULL, LONG }

    static final int IV = 12;
    static final int TAG = 16;

    public final KeyState state;
    public final List<String> calls = new ArrayList<>();
    public Fault encFault = Fault.NONE;
    public Fault newRootFault = Fault.NONE;
    public byte[] encExtra = new byte[0];
    private final Map<Integer, SecretKey> handles = new HashMap<>();
    private int nextHandle = 7;
    private final SecureRandom random = new SecureRandom();

    public FakeHardware(KeyState state) {
        this.state = state;
    }

    private synchronized void call(String name) {
        calls.add(name);
    }

    public synchronized boolean called(String name) {
        return calls.contains(name);
    }

    private static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) {
            s.append(String.format("%02x", x));
        }
        return s.toString();
    }

    private synchronized int open(SecretKey key) {
        handles.put(nextHandle, key);
        return nextHandle++;
    }

    public int hwInitKeyMgr() { call("hwInitKeyMgr"); return 0; }
    public int hwUinitKeyMgr() { call("hwUinitKeyMgr"); return 0; }
    public int hwGetPersistentDataLen() { call("hwGetPersistentDataLen"); return 16; }
    public int hwGetCipherLen(int plainLen) { call("hwGetCipherLen"); return plainLen + IV + TAG; }
    public byte[] hwGetEncExtraData() { call("hwGetEncExtraData"); return encExtra; }
    public byte[] hwGetDecExtraData() { call("hwGetDecExtraData"); return null; }

    public JNIRefObj hwNewRootKey() {
        call("hwNewRootKey");
        if (newRootFault == Fault.THROW) {
            throw new IllegalStateException("no root key");
        }
        if (newRootFault == Fault.NULL) {
            return null;
        }
        try {
            KeyGenerator gen = KeyGenerator.getInstance("AES");
            gen.init(256);
            SecretKey key = gen.generateKey();
            byte[] id = new byte[newRootFault == Fault.LONG ? 17 : 16];
            random.nextBytes(id);
            synchronized (state) {
                state.keys.put(hex(id), key);
            }
            JNIRefObj ref = new JNIRefObj();
            ref.intVal = open(key);
            ref.byteArr = id;
            return ref;
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }

    public int hwLoadRootKey(byte[] persistentData) {
        call("hwLoadRootKey");
        SecretKey key;
        synchronized (state) {
            key = state.keys.get(hex(persistentData));
        }
        if (key == null) {
            throw new IllegalStateException("unknown root key");
        }
        return open(key);
    }

    public synchronized int hwUnLoadRootKey(int handle) {
        calls.add("hwUnLoadRootKey");
        return handles.remove(handle) != null ? 0 : 1;
    }

    public synchronized int hwRemoveKey(int handle) {
        calls.add("hwRemoveKey");
        return handles.remove(handle) != null ? 0 : 1;
    }

    private synchronized SecretKey key(int handle) {
        SecretKey k = handles.get(handle);
        if (k == null) {
            throw new IllegalStateException("unknown handle " + handle);
        }
        return k;
    }

    public byte[] hwEncData(int handle, byte[] extra, byte[] data) {
        call("hwEncData");
        switch (encFault) {
            case THROW: throw new IllegalStateException("encryption refused");
            case NULL: return null;
            default: break;
        }
        try {
            byte[] iv = new byte[IV];
            random.nextBytes(iv);
            Cipher c = Cipher.getInstance("AES/GCM/NoPadding");
            c.init(Cipher.ENCRYPT_MODE, key(handle), new GCMParameterSpec(TAG * 8, iv));
            byte[] sealed = c.doFinal(data);
            byte[] out = new byte[IV + sealed.length + (encFault == Fault.LONG ? 1 : 0)];
            System.arraycopy(iv, 0, out, 0, IV);
            System.arraycopy(sealed, 0, out, IV, sealed.length);
            return out;
        } catch (RuntimeException e) {
            throw e;
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }

    public byte[] hwDecData(int handle, byte[] extra, byte[] data) {
        call("hwDecData");
        try {
            Cipher c = Cipher.getInstance("AES/GCM/NoPadding");
            c.init(Cipher.DECRYPT_MODE, key(handle), new GCMParameterSpec(TAG * 8, data, 0, IV));
            return c.doFinal(Arrays.copyOfRange(data, IV, data.length));
        } catch (RuntimeException e) {
            throw e;
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }
}
