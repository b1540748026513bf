package ryxtest;

import com.tarvek.vyq.common.INotifyCallback;
import com.tarvek.vyq.common.VyqMkInfo;
import java.util.ArrayList;
import java.util.List;

public class RecordingNotify implements INotifyCallback {
    public final List<String> updated = new ArrayList<>();
    public final List<VyqMkInfo> changed = new ArrayList<>();

    public synchronized void updateKsfDone(String name) { updated.add(name); }
    public synchronized void mkHasChanged(VyqMkInfo info) { changed.add(info); }
}
