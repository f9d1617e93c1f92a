/*
 * Serves a constant JSON document, held in the program as one raw string literal, that describes a
 * tree of log types at most two levels deep. The root object has a single "data" array; each entry
 * in it carries a "title" and a "value", and a group adds a "children" array of the same pairs.
 * The function does no parsing, building or allocation, keeps no state and needs no earlier call,
 * so concurrent callers can share the text. Anyone who needs the structure rather than the text
 * has to parse it.
 */
#include "oplog/log_types.h"

namespace core::oplog {

// The fixed catalogue the log pages offer as type filters. The analysis group's own value differs from its title so
// that picking the group is told apart from picking its first child of the same name.
std::string_view LogTypeCatalogue() {
  // The view points at a string literal, which has static storage, so it stays valid for the whole
  // run and callers need not copy it. The text starts at the brace and ends at the last one, with
  // no newline around it. Inside the raw literal quotes need no escaping and a comment would
  // become part of the JSON; the compiler does not check the syntax, so a missing comma shows up
  // only when the text is parsed. An entry without subtypes, such as "用户登出", omits "children"
  // instead of holding an empty array, so readers must accept its absence.
  return R"json({
 "data": [
  {
   "title": "发送指令",
   "value": "发送指令"
  },
  {
   "title": "批量发送指令",
   "value": "批量发送指令"
  },
  {
   "title": "指令状态管理导出",
   "value": "指令状态管理导出"
  },
  {
   "title": "用户登录",
   "value": "用户登录",
   "children": [
    {
     "title": "登录成功",
     "value": "登录成功"
    },
    {
     "title": "登录失败",
     "value": "登录失败"
    }
   ]
  },
  {
   "title": "用户登出",
   "value": "用户登出"
  },
  {
   "title": "密码修改",
   "value": "密码修改"
  },
  {
   "title": "巡检记录",
   "value": "巡检记录"
  },
  {
   "title": "操作记录",
   "value": "操作记录"
  },
  {
   "title": "系统变量",
   "value": "系统变量",
   "children": [
    {
     "title": "系统变量增加",
     "value": "系统变量增加"
    },
    {
     "title": "系统变量修改",
     "value": "系统变量修改"
    },
    {
     "title": "系统变量删除",
     "value": "系统变量删除"
    },
    {
     "title": "系统变量导入",
     "value": "系统变量导入"
    },
    {
     "title": "系统变量JSON文件导入",
     "value": "系统变量JSON文件导入"
    },
    {
     "title": "系统变量JSON文件导出",
     "value": "系统变量JSON文件导出"
    }
   ]
  },
  {
   "title": "报表",
   "value": "报表",
   "children": [
    {
     "title": "报表增加",
     "value": "报表增加"
    },
    {
     "title": "报表修改",
     "value": "报表修改"
    },
    {
     "title": "报表删除",
     "value": "报表删除"
    },
    {
     "title": "报表导出",
     "value": "报表导出"
    }
   ]
  },
  {
   "title": "报表副本",
   "value": "报表副本",
   "children": [
    {
     "title": "报表副本增加",
     "value": "报表副本增加"
    },
    {
     "title": "报表副本修改",
     "value": "报表副本修改"
    },
    {
     "title": "报表副本删除",
     "value": "报表副本删除"
    }
   ]
  },
  {
   "title": "数据分析",
   "value": "数据分析Outer",
   "children": [
    {
     "title": "数据分析",
     "value": "数据分析"
    },
    {
     "title": "历史数据重算",
     "value": "历史数据重算"
    },
    {
     "title": "图表导出",
     "value": "图表导出"
    },
    {
     "title": "合并表格显示数据导出",
     "value": "合并表格显示数据导出"
    },
    {
     "title": "合并表格显示数据pdf导出",
     "value": "合并表格显示数据pdf导出"
    },
    {
     "title": "表格显示数据导出",
     "value": "表格显示数据导出"
    },
    {
     "title": "表格显示数据pdf导出",
     "value": "表格显示数据pdf导出"
    }
   ]
  },
  {
   "title": "表",
   "value": "表",
   "children": [
    {
     "title": "表增加",
     "value": "表增加"
    },
    {
     "title": "表修改",
     "value": "表修改"
    },
    {
     "title": "表删除",
     "value": "表删除"
    },
    {
     "title": "表配置导入",
     "value": "表配置导入"
    },
    {
     "title": "表配置导出",
     "value": "表配置导出"
    }
   ]
  },
  {
   "title": "表记录",
   "value": "表记录",
   "children": [
    {
     "title": "表记录增加",
     "value": "表记录增加"
    },
    {
     "title": "表记录修改",
     "value": "表记录修改"
    },
    {
     "title": "表记录删除",
     "value": "表记录删除"
    },
    {
     "title": "表记录导入",
     "value": "表记录导入"
    },
    {
     "title": "表记录导出",
     "value": "表记录导出"
    }
   ]
  },
  {
   "title": "报警",
   "value": "报警",
   "children": [
    {
     "title": "报警处理",
     "value": "报警处理"
    },
    {
     "title": "报警确认",
     "value": "报警确认"
    },
    {
     "title": "报警备注",
     "value": "报警备注"
    },
    {
     "title": "报警信息导出",
     "value": "报警信息导出"
    }
   ]
  },
  {
   "title": "画面",
   "value": "画面",
   "children": [
    {
     "title": "新增画面",
     "value": "新增画面"
    },
    {
     "title": "编辑画面",
     "value": "编辑画面"
    },
    {
     "title": "删除画面",
     "value": "删除画面"
    },
    {
     "title": "分享画面",
     "value": "分享画面"
    },
    {
     "title": "画面导入",
     "value": "画面导入"
    },
    {
     "title": "画面导出",
     "value": "画面导出"
    }
   ]
  },
  {
   "title": "用户",
   "value": "用户",
   "children": [
    {
     "title": "用户增加",
     "value": "用户增加"
    },
    {
     "title": "用户修改",
     "value": "用户修改"
    },
    {
     "title": "用户删除",
     "value": "用户删除"
    }
   ]
  },
  {
   "title": "角色",
   "value": "角色",
   "children": [
    {
     "title": "角色增加",
     "value": "角色增加"
    },
    {
     "title": "角色修改",
     "value": "角色修改"
    },
    {
     "title": "角色删除",
     "value": "角色删除"
    }
   ]
  },
  {
   "title": "流程",
   "value": "流程",
   "children": [
    {
     "title": "流程增加",
     "value": "流程增加"
    },
    {
     "title": "流程修改",
     "value": "流程修改"
    },
    {
     "title": "流程删除",
     "value": "流程删除"
    },
    {
     "title": "流程终止",
     "value": "流程终止"
    },
    {
     "title": "流程导入",
     "value": "流程导入"
    },
    {
     "title": "流程导出",
     "value": "流程导出"
    }
   ]
  },
  {
   "title": "流程任务",
   "value": "流程任务",
   "children": [
    {
     "title": "流程任务增加",
     "value": "流程任务增加"
    },
    {
     "title": "流程任务修改",
     "value": "流程任务修改"
    },
    {
     "title": "流程任务删除",
     "value": "流程任务删除"
    }
   ]
  },
  {
   "title": "媒体库",
   "value": "媒体库",
   "children": [
    {
     "title": "媒体库上传文件",
     "value": "媒体库上传文件"
    },
    {
     "title": "媒体库解压文件",
     "value": "媒体库解压文件"
    },
    {
     "title": "媒体库新建目录",
     "value": "媒体库新建目录"
    },
    {
     "title": "媒体库移动文件",
     "value": "媒体库移动文件"
    },
    {
     "title": "媒体库删除文件",
     "value": "媒体库删除文件"
    },
    {
     "title": "媒体库恢复文件",
     "value": "媒体库恢复文件"
    },
    {
     "title": "媒体库重命名文件",
     "value": "媒体库重命名文件"
    }
   ]
  },
  {
   "title": "备份数据",
   "value": "备份数据"
  },
  {
   "title": "还原数据",
   "value": "还原数据"
  },
  {
   "title": "备份文件上传",
   "value": "备份文件上传"
  },
  {
   "title": "操作日志",
   "value": "操作日志",
   "children": [
    {
     "title": "添加日志清除配置",
     "value": "添加日志清除配置"
    },
    {
     "title": "更改日志清除配置",
     "value": "更改日志清除配置"
    },
    {
     "title": "删除日志清除配置",
     "value": "删除日志清除配置"
    },
    {
     "title": "一次性日志清除",
     "value": "一次性日志清除"
    },
    {
     "title": "定时日志清除",
     "value": "定时日志清除"
    },
    {
     "title": "添加日志归档配置",
     "value": "添加日志归档配置"
    },
    {
     "title": "更改日志归档配置",
     "value": "更改日志归档配置"
    },
    {
     "title": "删除日志归档配置",
     "value": "删除日志归档配置"
    },
    {
     "title": "定时日志归档",
     "value": "定时日志归档"
    },
    {
     "title": "一次性日志归档",
     "value": "一次性日志归档"
    },
    {
     "title": "导出操作日志",
     "value": "导出操作日志"
    }
   ]
  },
  {
   "title": "同步日志",
   "value": "同步日志",
   "children": [
    {
     "title": "同步配置增加",
     "value": "同步配置增加"
    },
    {
     "title": "同步配置修改",
     "value": "同步配置修改"
    },
    {
     "title": "同步配置删除",
     "value": "同步配置删除"
    },
    {
     "title": "一次性同步",
     "value": "一次性同步"
    },
    {
     "title": "定时同步",
     "value": "定时同步"
    }
   ]
  },
  {
   "title": "报警归档日志",
   "value": "报警归档日志",
   "children": [
    {
     "title": "报警归档配置增加",
     "value": "报警归档配置增加"
    },
    {
     "title": "报警归档配置修改",
     "value": "报警归档配置修改"
    },
    {
     "title": "报警归档配置删除",
     "value": "报警归档配置删除"
    },
    {
     "title": "一次性报警归档",
     "value": "一次性报警归档"
    },
    {
     "title": "定时报警归档",
     "value": "定时报警归档"
    }
   ]
  },
  {
   "title": "系统主题",
   "value": "系统主题",
   "children": [
    {
     "title": "系统主题导入",
     "value": "系统主题导入"
    },
    {
     "title": "系统主题导出",
     "value": "系统主题导出"
    }
   ]
  },
  {
   "title": "报警清除日志",
   "value": "报警清除日志",
   "children": [
    {
     "title": "报警清除配置增加",
     "value": "报警清除配置增加"
    },
    {
     "title": "报警清除配置修改",
     "value": "报警清除配置修改"
    },
    {
     "title": "报警清除配置删除",
     "value": "报警清除配置删除"
    },
    {
     "title": "一次性报警清除",
     "value": "一次性报警清除"
    },
    {
     "title": "定时报警清除",
     "value": "定时报警清除"
    }
   ]
  }
 ]
})json";
}

}  // namespace core::oplog
