import java.util.ArrayList;
import java.util.HashMap;

// A HashMap that keeps the keys of its put calls in call order.
public final class RecordingMap extends HashMap<Object, Object> {
    public final ArrayList<Object> putKeys = new ArrayList<>();

    @Override
    public Object put(Object key, Object value) {
        putKeys.add(key);
        return super.put(key, value);
    }
}
