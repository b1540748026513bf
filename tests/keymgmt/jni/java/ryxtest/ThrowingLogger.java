package ryxtest;

import com.tarvek.vyq.common.ILogger;

/** Throws from every method. */
public class ThrowingLogger implements ILogger {
    public static class LoggerFailure extends RuntimeException {
        private static final long serialVersionUID = 1L;

        public LoggerFailure(String m) { super(m); }
    }

    public void error(String m) { throw new LoggerFailure(m); }
    public void warn(String m) { throw new LoggerFailure(m); }
    public void info(String m) { throw new LoggerFailure(m); }
    public void debug(String m) { throw new LoggerFailure(m); }
    public void trace(String m) { throw new LoggerFailure(m); }
}
