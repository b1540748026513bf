package ryxtest;

import java.util.Objects;

/** Collects failed checks; the C++ side expects an empty report. */
final class Checks {
    private final StringBuilder report = new StringBuilder();

    void eq(String what, Object expected, Object actual) {
        if (!Objects.equals(expected, actual)) {
            report.append(what).append(": expected <").append(expected).append("> got <").append(actual)
                  .append(">\n");
        }
    }

    void ok(String what, boolean cond) {
        if (!cond) {
            report.append(what).append(": false\n");
        }
    }

    String result() {
        return report.toString();
    }
}
