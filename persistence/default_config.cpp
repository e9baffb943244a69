/*
 * Builds the default configuration text from a compiled-in template and hands out one shared copy
 * of it. The template passes through fill() once for each of its two marks, and the result stays
 * in a function-local static. Nothing here parses the text, so a JSON mistake in the template goes
 * unnoticed at this point. Its sections refer to each other by name: agentSkillBindings lists keys
 * of skillRegistry, and each dispatch rule assigns an agent named in defaultSubAgents or
 * ondemandAgents. A renamed skill or agent therefore has to change in all of these places.
 */
#include "persistence/default_config.hpp"

namespace halvi::persistence {

namespace {

// "@SCHEMA_URL@" and "@MODEL_SERVICE_URL@" stand for the constants above.
constexpr std::string_view TEMPLATE = R"json({
  "$schema": "@SCHEMA_URL@",
  "disabled_providers": [],
  "provider": {
    "halvi_international": {
      "name": "Halvi-International",
      "npm": "@ai-sdk/openai-compatible",
      "models": {},
      "options": {
        "baseURL": "@MODEL_SERVICE_URL@",
        "setCacheKey": true,
        "cache": "system"
      }
    },
    "halvi_china": {
      "name": "Halvi-China",
      "npm": "@ai-sdk/openai-compatible",
      "models": {},
      "options": {
        "baseURL": "@MODEL_SERVICE_URL@",
        "setCacheKey": true,
        "cache": "system"
      }
    }
  },
  "collaboration": {
    "chiefAgent": "marshal",
    "defaultSubAgents": ["forge", "warden"],
    "ondemandAgents": ["tandem", "keystone", "sleuth", "courier", "scout"],
    "skillRegistry": {
      "codex": {
        "displayName": "Codex 咨询",
        "description": "OpenAI Codex CLI 包装技能，用于代码问题咨询、二次判断与实现思路辅助。",
        "tags": ["implement", "feature", "code", "second-opinion"]
      },
      "review": {
        "displayName": "代码评审",
        "description": "PR 落地前的结构性代码评审，用于检查风险、差异与合入前质量。",
        "tags": ["review", "diff", "quality", "pre-merge"]
      },
      "qa": {
        "displayName": "QA 测试修复",
        "description": "系统化 QA 测试并修复发现的问题，适合验收前的测试与修正闭环。",
        "tags": ["qa", "test", "acceptance", "validation"]
      },
      "qa-only": {
        "displayName": "QA 仅报告",
        "description": "只做测试与问题报告，不直接修改代码，适合独立验收和报告输出。",
        "tags": ["qa-report", "test", "acceptance", "report"]
      },
      "browse": {
        "displayName": "浏览器验证",
        "description": "使用无头浏览器做页面验证、操作测试、截图与交互证据采集。",
        "tags": ["browser", "dogfood", "screenshot", "verification"]
      },
      "plan-eng-review": {
        "displayName": "工程方案评审",
        "description": "面向架构、数据流、边界条件与工程落地的计划评审技能。",
        "tags": ["architecture", "system-design", "plan", "edge-cases"]
      },
      "plan-ceo-review": {
        "displayName": "产品范围评审",
        "description": "面向产品范围、策略方向与方案取舍的高层计划评审技能。",
        "tags": ["scope", "strategy", "product", "planning"]
      },
      "investigate": {
        "displayName": "根因排查",
        "description": "系统化问题调查与根因分析技能，强调先定位再修复。",
        "tags": ["bug", "debug", "root-cause", "analysis"]
      },
      "benchmark": {
        "displayName": "性能基准",
        "description": "用于性能回归检测、负载指标对比与瓶颈基线分析。",
        "tags": ["performance", "benchmark", "web-vitals", "bundle-size"]
      },
      "setup-deploy": {
        "displayName": "部署配置",
        "description": "配置部署平台、健康检查与发布所需环境信息。",
        "tags": ["deploy", "release", "setup", "platform"]
      },
      "land-and-deploy": {
        "displayName": "合并并部署",
        "description": "执行合并、等待 CI 与部署完成，并校验线上健康状态。",
        "tags": ["deploy", "land", "release", "verify"]
      },
      "canary": {
        "displayName": "金丝雀验证",
        "description": "发布后在线监控与金丝雀验证，检查错误、性能与页面异常。",
        "tags": ["canary", "monitor", "production", "verification"]
      },
      "ship": {
        "displayName": "交付发版",
        "description": "执行提交、推送、建 PR 与交付前收尾流程。",
        "tags": ["ship", "pr", "delivery", "release"]
      },
      "design-consultation": {
        "displayName": "设计咨询",
        "description": "用于设计系统、品牌方向、视觉方案和设计基线制定。",
        "tags": ["ui", "ux", "visual", "design-system"]
      },
      "design-review": {
        "displayName": "设计审查",
        "description": "面向视觉一致性、层级、间距与交互质感的设计 QA 技能。",
        "tags": ["ui", "ux", "visual-qa", "polish"]
      },
      "plan-design-review": {
        "displayName": "设计方案评审",
        "description": "在实现前对 UI/UX 方案做计划级设计评审。",
        "tags": ["ui-plan", "ux-plan", "visual", "planning"]
      },
      "office-hours": {
        "displayName": "YC 商业模式 Brainstorm",
        "description": "用于 YC Office Hours 式产品构思、商业模式 Brainstorm 与是否值得构建的早期判断。",
        "tags": ["brainstorm", "product-idea", "business-model", "market-fit", "validation"]
      },
      "careful": {
        "displayName": "安全警告",
        "description": "用于高风险操作前的安全提醒、破坏性命令检查与生产环境谨慎执行。",
        "tags": ["safety", "guardrails", "deploy", "production", "destructive"]
      },
      "retro": {
        "displayName": "工程复盘",
        "description": "用于工程周报、团队复盘、提交模式分析与质量改进回顾。",
        "tags": ["retro", "engineering", "team", "quality", "planning"]
      },
      "autoplan": {
        "displayName": "自动评审流程",
        "description": "用于自动串联多种评审技能，对方案做完整评审与决策收敛。",
        "tags": ["auto-review", "planning", "review-pipeline", "decision", "architecture"]
      },
      "document-release": {
        "displayName": "发版文档同步",
        "description": "用于发布后同步 README、架构文档、CHANGELOG 与交付说明。",
        "tags": ["documentation", "docs", "changelog", "release", "post-ship"]
      },
      "cso": {
        "displayName": "安全审计",
        "description": "用于 OWASP Top 10 审计、STRIDE 威胁建模、攻击面分析、鉴权流程验证、密钥检测与供应链风险评估。",
        "tags": ["security", "owasp", "threat-model", "auth", "secrets", "cve", "supply-chain"]
      }
    },
    "agentSkillBindings": {
      "marshal": [],
      "forge": ["codex", "review"],
      "warden": ["qa", "qa-only", "browse", "office-hours"],
      "tandem": ["codex", "ship"],
      "keystone": ["plan-eng-review", "plan-ceo-review", "retro", "autoplan"],
      "sleuth": ["investigate", "benchmark"],
      "courier": ["setup-deploy", "land-and-deploy", "canary", "ship", "careful", "cso"],
      "scout": ["design-consultation", "design-review", "plan-design-review", "document-release"]
    },
    "dispatchRules": [
      {
        "whenTags": ["requirement", "acceptance", "qa", "test", "validation", "browser", "report", "brainstorm", "product-idea", "business-model", "market-fit"],
        "assign": "warden"
      },
      {
        "whenTags": ["implement", "feature", "code", "review", "quality", "second-opinion"],
        "assign": "forge"
      },
      {
        "whenTags": ["parallel-module", "delivery", "pr"],
        "assign": "tandem"
      },
      {
        "whenTags": ["architecture", "system-design", "plan", "scope", "strategy", "planning", "retro", "engineering", "auto-review", "review-pipeline", "decision"],
        "assign": "keystone"
      },
      {
        "whenTags": ["bug", "debug", "root-cause", "analysis", "performance", "benchmark"],
        "assign": "sleuth"
      },
      {
        "whenTags": ["deploy", "release", "land", "canary", "monitor", "production", "platform", "safety", "guardrails", "destructive", "security", "owasp", "threat-model", "auth", "secrets", "cve", "supply-chain"],
        "assign": "courier"
      },
      {
        "whenTags": ["ui", "ux", "visual", "design-system", "visual-qa", "polish", "documentation", "docs", "changelog", "post-ship"],
        "assign": "scout"
      }
    ],
    "responsePolicy": {
      "showUsedSkills": true,
      "usedSkillsLabel": "本次使用技能"
    }
  }
}
)json";

// Replaces every occurrence of mark with value. The text is taken by value, so the edits touch
// only this function's own copy, and a caller passing a temporary pays for no second one. mark
// must not be empty: find() would match an empty mark at every position and the loop would never
// end. A mark that does not occur is no error; the text comes back unchanged, so a misspelled mark
// in the template or in the call shows up only as a leftover in the result.
std::string fill(std::string text, std::string_view mark, std::string_view value) {
  // The search resumes behind the inserted value, not at its start, so a value that itself
  // contains the mark is not expanded again and the loop ends. Example: in "a@M@b@M@" with mark
  // "@M@" and value "xyzw", the first match is at 1 and gives "axyzwb@M@"; the search goes on from
  // 5, matches at 6 and gives "axyzwbxyzw"; the next search starts at 10, the end of the text, and
  // finds nothing.
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
    text.replace(at, mark.size(), value);
  return text;
}

}  // namespace

// The text begins directly with the opening brace, because the raw string has no line break after
// its delimiter, and it ends with the newline before the closing one. Moving either delimiter
// changes the bytes returned here, and adding or removing template lines makes the line count
// given in the header wrong.
const std::string& default_halvi_config() {
  // Initialised on the first call, once even when several threads arrive together; later calls
  // only return the reference, which stays valid until static objects are destroyed at exit. The
  // inner fill() runs first, so the outer one also scans the inserted schema address; that address
  // contains no mark, so the order of the two does not matter. The service mark occurs twice in
  // the template, and both providers receive the same address.
  static const std::string text = fill(fill(std::string(TEMPLATE), "@SCHEMA_URL@", HALVI_CONFIG_SCHEMA_URL),
                                       "@MODEL_SERVICE_URL@", HALVI_MODEL_SERVICE_URL);
  return text;
}

}  // namespace halvi::persistence
