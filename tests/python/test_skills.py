"""Skills from Python: the built-in skills, and the skills a session's options bring
(built-in, plugins, inline) as the model sees them in the system prompt."""

import inspect

import pytest

import rir_uruz
from provider_agent import agent, answer, request_bodies, tool_call  # noqa: F401 (fixture)
from rir_uruz import SessionOptions, SkillPlugin

BUILTIN_NAMES = [
    "agentic-search",
    "agentic-parse",
    "code-search",
    "code-review",
    "explain-code",
    "find-bugs",
    "builtin-tools",
    "delegate-task",
    "find-skills",
]

HEADER = (
    "# Available Skills\n\nThe following skills are available. Their full instructions will be provided when "
    "relevant.\n\n\n"
)


class TestBuiltinSkills:
    def test_nine_instruction_skills_in_order_in_a_new_list_each_call(self):
        first = rir_uruz.builtin_skills()
        assert [s.name for s in first] == BUILTIN_NAMES
        assert {s.kind for s in first} == {"instruction"}
        assert first[2].description == "Search codebase for patterns, functions, or types"
        first.pop()
        second = rir_uruz.builtin_skills()
        assert len(second) == 9
        assert all(type(s) is rir_uruz.SkillInfo for s in second)

    def test_signature_doc_and_text_form(self):
        assert rir_uruz.builtin_skills.__text_signature__ == "()"
        assert str(inspect.signature(rir_uruz.builtin_skills)) == "()"
        assert rir_uruz.builtin_skills.__doc__.startswith("Return a list of built-in skills compiled into the library.")
        code_review = rir_uruz.builtin_skills()[3]
        assert repr(code_review) == (
            "SkillInfo(name='code-review', kind='instruction', "
            "description='Review code for best practices, bugs, and improvements')"
        )
        find_skills = rir_uruz.builtin_skills()[8]
        assert repr(find_skills) == (
            "SkillInfo(name='find-skills', kind='instruction', "
            "description='Helps users discover and install agent skills when they ask ...')"
        )


def system_prompt(scripted_provider, session) -> str:
    scripted_provider.script([answer("ok")])
    session.send("hello")
    messages = request_bodies(scripted_provider)[-1]["messages"]
    return "".join(m["content"] for m in messages if m["role"] == "system")


def listing_of(prompt: str) -> list[str]:
    """The item lines of the skills listing in `prompt`."""
    assert HEADER in prompt
    lines = prompt.split(HEADER, 1)[1].split("\n")
    return [line for line in lines if line.startswith("- **")]


class TestSessionSkills:
    def test_built_in_skills_are_listed_once_each(self, scripted_provider, agent, tmp_path):  # noqa: F811
        for session in (agent.session(str(tmp_path), builtin_skills=True), agent.session(str(tmp_path))):
            items = listing_of(system_prompt(scripted_provider, session))
            assert sorted(item.split("**")[1] for item in items) == sorted(BUILTIN_NAMES)
            assert "- **code-review**: Review code for best practices, bugs, and improvements" in items

    def test_plugin_and_inline_skills_reach_the_system_prompt(self, scripted_provider, agent, tmp_path, capfd):  # noqa: F811
        options = SessionOptions()
        options.builtin_skills = True
        options.plugins = [
            SkillPlugin(
                "house-rules",
                skills=[
                    "---\nname: house-style\ndescription: Our house style\n---\nUse tabs.",
                    "no front matter at all",
                    "---\nname: code-review\ndescription: Reviews the house way\n---\nBe kind.",
                ],
            )
        ]
        options.add_instruction("release-notes", "Write release notes.")
        options.add_persona("pirate", "Talk like a pirate.")
        prompt = system_prompt(scripted_provider, agent.session(str(tmp_path), options))
        items = listing_of(prompt)
        assert "- **house-style**: Our house style" in items
        assert "- **code-review**: Reviews the house way" in items
        assert "- **release-notes**: " in items
        assert not any("pirate" in item for item in items), "a persona is not listed"
        assert len(items) == 11
        assert [line for line in capfd.readouterr().err.splitlines() if line.startswith("rir-uruz: ")] == []
        # The plugin's replacement stays in its session.
        prompt = system_prompt(scripted_provider, agent.session(str(tmp_path)))
        assert "- **code-review**: Review code for best practices, bugs, and improvements" in listing_of(prompt)

    def test_a_later_inline_skill_of_a_name_replaces_the_earlier(self, scripted_provider, agent, tmp_path):  # noqa: F811
        options = SessionOptions()
        options.add_instruction("twice", "First.")
        options.add_persona("twice", "Second.")
        items = listing_of(system_prompt(scripted_provider, agent.session(str(tmp_path), options)))
        assert not any("twice" in item for item in items), "the persona, registered last, is not listed"

    @pytest.mark.parametrize("kind", ["persona", "instruction"])
    def test_a_name_that_breaks_the_front_matter_is_skipped(self, agent, tmp_path, capfd, kind):  # noqa: F811
        options = SessionOptions()
        getattr(options, f"add_{kind}")("bad: name", "Broken.")
        agent.session(str(tmp_path), options)
        err = [line for line in capfd.readouterr().err.splitlines() if line.startswith("rir-uruz: ")]
        assert err == ["rir-uruz: failed to parse inline skill 'bad: name' \u2014 skipping"]


def test_a_skill_that_keeps_calling_itself_stops_at_the_nesting_limit(scripted_provider, agent, tmp_path):  # noqa: F811
    options = SessionOptions()
    options.plugins = [
        SkillPlugin(
            "loops", skills=['---\nname: again\ndescription: Calls itself\nallowed-tools: "Skill(*)"\n---\nAgain.']
        )
    ]
    options.max_tool_rounds = 3
    session = agent.session(str(tmp_path), options, permissive=True)
    # A model that answers every request with another call of the skill.
    scripted_provider.script([tool_call("Skill", {"skill_name": "again"}, call_id=f"c{i}") for i in range(60)])
    with pytest.raises(RuntimeError, match=r"Max tool rounds \(3\) exceeded"):
        session.send("Start")
    bodies = request_bodies(scripted_provider)
    # Three rounds in the session's run, in each of its three skill runs, and in each
    # of their three: the runs two levels deep have their calls refused.
    assert len(bodies) == 3 + 3 * 3 + 3 * 3 * 3
    refused = [b for b in bodies if "Nested run limit reached" in b["messages"][-1]["content"]]
    assert len(refused) == 9 * 2


def test_skill_files_past_their_bounds_are_skipped_with_a_warning_and_the_listing_is_bounded(
    scripted_provider,
    agent,  # noqa: F811
    tmp_path,
    capfd,
):
    skills = tmp_path / "skills"
    skills.mkdir()
    (skills / "huge-body.md").write_text("---\nname: huge-body\ndescription: fine\n---\n" + "b" * (2 << 20))
    (skills / "huge-front.md").write_text("---\nname: huge-front\ndescription: " + "d" * (100 << 10) + "\n---\nBody")
    (skills / "long.md").write_text("---\nname: long\ndescription: " + "\u00e9" * 1000 + "\n---\nBody")
    (skills / "plain.md").write_text("---\nname: plain\ndescription: A plain skill\n---\nBody")
    workspace = tmp_path / "ws"
    workspace.mkdir()
    session = agent.session(str(workspace), skill_dirs=[str(skills)])
    err = capfd.readouterr().err
    items = listing_of(system_prompt(scripted_provider, session))
    assert "- **plain**: A plain skill" in items
    # 1,024 bytes of the description: 512 two-byte characters.
    assert "- **long**: " + "\u00e9" * 512 + "\u2026" in items
    assert not any(item.startswith("- **huge") for item in items)
    assert f"Skipped {skills / 'huge-body.md'}: skill file larger than 1048576 bytes" in err
    assert f"Skipped {skills / 'huge-front.md'}: skill front matter larger than 65536 bytes" in err
