package ryxtest;

import com.tarvek.vyq.common.ILogger;
import java.util.ArrayList;
import java.util.List;

/** Keeps every line as "level:text". */
public class CapturingLogger implements ILogger {
    private final List<String> lines = new ArrayList<>();

    private synchronized void add(String level, String message) {
        lines.add(level + ":" + message);
    }

    public synchronized List<String> lines() {
        return new ArrayList<>(lines);
    }

    public synchronized void clear() {
        lines.clear();
    }

    public synchronized boolean has(String line) {
        return lines.contains(line);
    }

    public synchronized String last() {
        return lines.isEmpty() ? "<none>" : lines.get(lines.size() - 1);
    }

    public void error(String m) { add("error", m); }
    public void warn(String m) { add("warn", m); }
    public void info(String m) { add("info", m); }
    public void debug(String m) { add("debug", m); }
    public void trace(String m) { add("trace", m); }
}
