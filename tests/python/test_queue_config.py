import pytest

from rir_uruz import SessionQueueConfig

NEW = "SessionQueueConfig(query=4, execute=2, generate=1, dlq=false, metrics=false)"


def test_new_config_text_form():
    assert repr(SessionQueueConfig()) == NEW
    assert SessionQueueConfig().query_max_concurrency == 4


def test_methods_change_what_the_text_form_shows():
    config = SessionQueueConfig()
    assert config.set_query_concurrency(8) is None
    config.set_execute_concurrency(n=3)
    config.set_generate_concurrency(0)
    assert config.query_max_concurrency == 8
    assert repr(config) == "SessionQueueConfig(query=8, execute=3, generate=0, dlq=false, metrics=false)"
    config.enable_metrics()
    assert repr(config).endswith("dlq=false, metrics=true)")
    config.enable_dlq(50)
    config.enable_dlq()
    config.enable_alerts()
    config.set_timeout(0)
    assert repr(config).endswith("dlq=true, metrics=true)")
    config.query_max_concurrency = 1
    assert repr(config).startswith("SessionQueueConfig(query=1,")


def test_with_lane_features():
    config = SessionQueueConfig()
    config.with_lane_features()
    assert repr(config) == "SessionQueueConfig(query=4, execute=2, generate=1, dlq=true, metrics=true)"


@pytest.mark.parametrize(
    "lane, mode, message",
    [
        ("Execute", "external", "Invalid lane 'Execute'. Must be: control, query, execute, or generate"),
        (" query", "internal", "Invalid lane ' query'. Must be: control, query, execute, or generate"),
        ("query", "remote", "Invalid handler mode 'remote'. Must be: internal, external, or hybrid"),
        ("query", "Hybrid", "Invalid handler mode 'Hybrid'. Must be: internal, external, or hybrid"),
        ("nope", "nope", "Invalid lane 'nope'. Must be: control, query, execute, or generate"),
    ],
)
def test_set_lane_handler_refuses_unknown_names(lane, mode, message):
    config = SessionQueueConfig()
    with pytest.raises(ValueError) as caught:
        config.set_lane_handler(lane, mode)
    assert str(caught.value) == message


@pytest.mark.parametrize("lane", ["control", "query", "execute", "generate"])
@pytest.mark.parametrize("mode", ["internal", "external", "hybrid"])
def test_set_lane_handler_accepts_every_lane_and_mode(lane, mode):
    config = SessionQueueConfig()
    assert config.set_lane_handler(lane, mode) is None
    assert config.set_lane_handler(lane=lane, mode=mode, timeout_ms=1000) is None


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda c: c.set_query_concurrency(-1), OverflowError, ""),
        (lambda c: c.set_query_concurrency("4"), TypeError, "argument 'n'"),
        (lambda c: c.set_execute_concurrency(None), TypeError, "argument 'n'"),
        (lambda c: c.enable_dlq("big"), TypeError, "argument 'max_size'"),
        (lambda c: c.enable_dlq(-3), OverflowError, ""),
        (lambda c: c.set_timeout(2**64), OverflowError, ""),
        (lambda c: c.set_timeout(1.0), TypeError, "argument 'timeout_ms'"),
        (lambda c: c.set_lane_handler(1, "internal"), TypeError, "argument 'lane'"),
        (lambda c: c.set_lane_handler("query", None), TypeError, "argument 'mode'"),
        (lambda c: c.set_lane_handler("query", "internal", -1), OverflowError, ""),
        (lambda c: c.set_lane_handler("query"), TypeError, "missing 1 required argument: 'mode'"),
        (lambda c: setattr(c, "query_max_concurrency", None), TypeError, "argument 'value'"),
    ],
)
def test_wrong_arguments_are_refused(call, error, message):
    config = SessionQueueConfig()
    with pytest.raises(error) as caught:
        call(config)
    assert message in str(caught.value)
    assert repr(config) == NEW


def test_query_max_concurrency_cannot_be_deleted():
    config = SessionQueueConfig()
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del config.query_max_concurrency


def test_docs_and_signatures():
    assert SessionQueueConfig.__doc__ == (
        "Configuration for the session lane queue.\n\n"
        "Enables priority-based tool scheduling with parallel execution\n"
        "of read-only tools, DLQ, metrics, and external task handling."
    )
    assert SessionQueueConfig.set_lane_handler.__text_signature__ == "($self, lane, mode, timeout_ms=60000)"
    assert SessionQueueConfig.enable_dlq.__text_signature__ == "($self, max_size=None)"
    assert SessionQueueConfig.query_max_concurrency.__doc__ == "Set max concurrency for Query lane (default: 4)."
