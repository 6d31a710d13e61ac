# The demo's configuration. The key comes from the environment, so nothing secret
# is written here; without OPENAI_API_KEY the demo runs against its bundled
# scripted provider instead. OPENAI_BASE_URL points the client at any
# OpenAI-compatible server (it defaults to the public endpoint).

default_model = "openai/gpt-4o-mini"
max_tool_rounds = 20

providers {
  name     = "openai"
  api_key  = env("OPENAI_API_KEY")
  base_url = env("OPENAI_BASE_URL")

  models {
    id = "gpt-4o-mini"
  }
  models {
    id = "gpt-4o"
  }
}
