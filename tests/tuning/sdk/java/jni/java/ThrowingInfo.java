import com.tarvek.ryx.tuning.BaseInfo;

// A BaseInfo whose query identification getter throws.
public class ThrowingInfo extends BaseInfo {
    public ThrowingInfo() {
        super("f", "a1", "q1");
    }

    @Override
    public String getQueryIdent() {
        throw new IllegalStateException("no query");
    }
}
