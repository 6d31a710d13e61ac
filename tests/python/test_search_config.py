import pytest

from rir_uruz import SearchConfig, SearchEngineConfig, SearchHealthConfig


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: SearchConfig(), "SearchConfig(timeout=10, engines=0, health=false)"),
        (lambda: SearchConfig(30, SearchHealthConfig()), "SearchConfig(timeout=30, engines=0, health=true)"),
        (lambda: SearchEngineConfig(), "SearchEngineConfig(enabled=true, weight=1, timeout=None)"),
        (lambda: SearchEngineConfig(timeout=5), "SearchEngineConfig(enabled=true, weight=1, timeout=Some(5))"),
        (lambda: SearchEngineConfig(False, 0.5), "SearchEngineConfig(enabled=false, weight=0.5, timeout=None)"),
        (lambda: SearchEngineConfig(weight=0.1), "SearchEngineConfig(enabled=true, weight=0.1, timeout=None)"),
        (lambda: SearchEngineConfig(weight=-2.25), "SearchEngineConfig(enabled=true, weight=-2.25, timeout=None)"),
        (lambda: SearchHealthConfig(), "SearchHealthConfig(max_failures=3, suspend_seconds=60)"),
        (lambda: SearchHealthConfig(0, suspend_seconds=0), "SearchHealthConfig(max_failures=0, suspend_seconds=0)"),
    ],
)
def test_text_forms(make, text):
    assert repr(make()) == text


def test_engines_are_stored_by_value_and_found_by_exact_name():
    config = SearchConfig()
    brave = SearchEngineConfig(weight=2.0)
    assert config.set_engine("brave", brave) is None
    config.set_engine(name="wikipedia", config=SearchEngineConfig(enabled=False))
    assert sorted(config.engine_names()) == ["brave", "wikipedia"]
    assert repr(config) == "SearchConfig(timeout=10, engines=2, health=false)"
    assert config.get_engine("Brave") is None
    assert config.get_engine("missing") is None

    brave.weight = 9.0  # the stored entry is a copy
    read = config.get_engine("brave")
    assert read.weight == 2.0
    read.weight = 3.0
    assert config.get_engine("brave").weight == 2.0
    config.set_engine("brave", read)
    assert config.get_engine("brave").weight == 3.0
    assert sorted(config.engine_names()) == ["brave", "wikipedia"]


def test_health_is_held_by_value():
    health = SearchHealthConfig(5, 120)
    config = SearchConfig(health=health)
    read = config.health
    assert read is not health
    assert (read.max_failures, read.suspend_seconds) == (5, 120)
    health.max_failures = 1
    read.suspend_seconds = 1
    assert (config.health.max_failures, config.health.suspend_seconds) == (5, 120)
    config.health = None
    assert config.health is None
    assert repr(config).endswith("health=false)")


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda: SearchConfig().set_engine("x", SearchHealthConfig()),
            TypeError,
            "argument 'config': 'SearchHealthConfig' object cannot be converted to 'SearchEngineConfig'",
        ),
        (
            lambda: SearchConfig(health=SearchEngineConfig()),
            TypeError,
            "argument 'health': 'SearchEngineConfig' object cannot be converted to 'SearchHealthConfig'",
        ),
        (
            lambda: setattr(SearchConfig(), "health", 3),
            TypeError,
            "argument 'health': 'int' object cannot be converted to 'SearchHealthConfig'",
        ),
        (lambda: setattr(SearchEngineConfig(), "weight", "heavy"), TypeError, "argument 'weight'"),
        (lambda: setattr(SearchEngineConfig(), "enabled", None), TypeError, "argument 'enabled'"),
        (lambda: setattr(SearchConfig(), "timeout", None), TypeError, "argument 'timeout'"),
        (lambda: SearchConfig(timeout=-1), OverflowError, ""),
        (lambda: SearchHealthConfig(max_failures=2**32), OverflowError, ""),
        (lambda: SearchEngineConfig(timeout=-5), OverflowError, ""),
        (lambda: SearchConfig().get_engine(1), TypeError, "argument 'name'"),
    ],
)
def test_wrong_values_are_refused(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert message in str(caught.value)


@pytest.mark.parametrize(
    "obj, prop",
    [
        (SearchConfig(), "timeout"),
        (SearchConfig(), "health"),
        (SearchEngineConfig(), "weight"),
        (SearchEngineConfig(), "timeout"),
        (SearchHealthConfig(), "max_failures"),
    ],
)
def test_properties_cannot_be_deleted(obj, prop):
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(obj, prop)


def test_engine_timeout_can_be_cleared():
    engine = SearchEngineConfig(timeout=5)
    engine.timeout = None
    assert engine.timeout is None
    assert SearchConfig.__doc__ == "Search engine configuration (qox-search integration)."
