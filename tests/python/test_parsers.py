import pytest

from rir_uruz import DefaultParserConfig, DefaultParserOcrConfig, DocumentParserRegistry, SkillPlugin


def test_new_configurations_show_their_defaults():
    assert repr(DefaultParserOcrConfig()) == "DefaultParserOcrConfig(enabled=false, model=None, max_images=8, dpi=144)"
    assert repr(DefaultParserConfig()) == "DefaultParserConfig(enabled=true, max_file_size_mb=50, ocr=None)"
    ocr = DefaultParserOcrConfig()
    assert (ocr.enabled, ocr.model, ocr.prompt, ocr.max_images, ocr.dpi) == (False, None, None, 8, 144)


def test_ocr_fields_round_trip_and_prompt_is_not_shown():
    ocr = DefaultParserOcrConfig()
    ocr.enabled = True
    ocr.model = 'vision"1'
    ocr.prompt = "read it"
    ocr.max_images = 2**64 - 1
    ocr.dpi = 2**32 - 1
    assert repr(ocr) == (
        f'DefaultParserOcrConfig(enabled=true, model=Some("vision\\"1"), max_images={2**64 - 1}, dpi={2**32 - 1})'
    )
    assert ocr.prompt == "read it"
    ocr.model = None
    assert ocr.model is None


@pytest.mark.parametrize(
    "prop, value, error",
    [
        ("dpi", -1, OverflowError),
        ("dpi", 2**32, OverflowError),
        ("max_images", -5, OverflowError),
        ("max_images", 2**64, OverflowError),
        ("max_images", None, TypeError),
        ("max_images", "8", TypeError),
        ("enabled", None, TypeError),
        ("enabled", 1, TypeError),
        ("model", 3, TypeError),
    ],
)
def test_ocr_setters_refuse_bad_values_and_keep_the_old_one(prop, value, error):
    ocr = DefaultParserOcrConfig()
    old = getattr(ocr, prop)
    with pytest.raises(error) as caught:
        setattr(ocr, prop, value)
    if error is TypeError:
        assert "argument 'value'" in str(caught.value)
    assert getattr(ocr, prop) == old


@pytest.mark.parametrize(
    "cls, prop", [(DefaultParserOcrConfig, "dpi"), (DefaultParserConfig, "ocr"), (SkillPlugin, "name")]
)
def test_deleting_a_property_is_refused(cls, prop):
    obj = cls("n") if cls is SkillPlugin else cls()
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(obj, prop)


def test_ocr_is_held_by_value():
    config = DefaultParserConfig()
    ocr = DefaultParserOcrConfig()
    config.ocr = ocr
    ocr.enabled = True  # the assigned object is a copy
    assert config.ocr.enabled is False
    read = config.ocr
    read.enabled = True  # the read object is a copy too
    assert config.ocr.enabled is False
    assert config.ocr is not config.ocr
    config.ocr = read
    assert config.ocr.enabled is True
    assert repr(config) == "DefaultParserConfig(enabled=true, max_file_size_mb=50, ocr=Some(...))"
    config.ocr = None
    assert config.ocr is None
    with pytest.raises(
        TypeError,
        match="argument 'value': 'DefaultParserConfig' object cannot be converted to 'DefaultParserOcrConfig'",
    ):
        config.ocr = DefaultParserConfig()


def test_registry_constructor_and_empty():
    config = DefaultParserConfig()
    for registry in (
        DocumentParserRegistry(),
        DocumentParserRegistry(config),
        DocumentParserRegistry(default_parser_config=config, empty=True),
        DocumentParserRegistry.empty(),
    ):
        assert repr(registry) == "DocumentParserRegistry(...)"
    with pytest.raises(TypeError, match="argument 'default_parser_config'"):
        DocumentParserRegistry(DefaultParserOcrConfig())
    with pytest.raises(TypeError, match="argument 'empty'"):
        DocumentParserRegistry(None, 1)


def test_skill_plugin_values_and_text_form():
    plugin = SkillPlugin("my-skills")
    assert repr(plugin) == 'SkillPlugin(name="my-skills", skills=[0 entries])'
    assert plugin.skills == []
    plugin = SkillPlugin(name='a"b', skills=("one", "two"))
    assert repr(plugin) == 'SkillPlugin(name="a\\"b", skills=[2 entries])'
    skills = plugin.skills
    skills.append("three")
    assert plugin.skills == ["one", "two"]
    plugin.skills = ["x"]
    plugin.name = "renamed"
    assert (plugin.name, plugin.skills) == ("renamed", ["x"])
    assert SkillPlugin("n", None).skills == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: SkillPlugin("n", "one skill"), "argument 'skills': Can't extract `str` to `Vec`"),
        (lambda: SkillPlugin("n", ["ok", 1]), "argument 'skills'"),
        (lambda: SkillPlugin(1), "argument 'name'"),
    ],
)
def test_skill_plugin_refuses_bad_arguments(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_skill_plugin_doc():
    doc = SkillPlugin.__doc__
    assert doc.startswith("Skill-only plugin \u2014 injects custom skills into the session's skill registry")
    assert "name: Unique plugin identifier (kebab-case)." in doc
    assert "skills: List of skill YAML/markdown content strings." in doc
