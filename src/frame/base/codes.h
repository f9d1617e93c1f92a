// The error codes the server answers: every nine-digit code, defined once, under one name.
//
// A reply's code names what went wrong; clients and tests compare it, so a number never changes once answered.
// Add a code here, in its range, with a line saying when it is answered, and use the name at the construction
// site (New400Response(kCodeX, ...), Wrap400Err(e, kCodeX)); tests/cmake/codes_check.py (ctest codes_check)
// refuses a code defined anywhere else in src/, a number with two names, a name with two numbers and a bare
// nine-digit literal. The same number answered by different subsystems keeps one name; its line says where.
#pragma once

#include <cstdint>

namespace core {

// ---- Tokens: the token check, its store and its signing (frame/auth).

// A token that cannot be parsed or verified, or fails a time check.
inline constexpr int64_t kCodeTokenInvalid = 100010001;
// A token that is missing or revoked, or whose user is gone (errs::AuthInvalidToken) [auth, frame].
inline constexpr int64_t kCodeTokenRefused = 100010002;
// The revoked-token store failed.
inline constexpr int64_t kCodeTokenStore = 100010003;
// A token could not be signed.
inline constexpr int64_t kCodeTokenSign = 100010004;
// Refusal of a token used for another project than the request's [frame, settings].
inline constexpr int64_t kCodeTokenProjectMismatch = 100010005;

// ---- Request decoding.

// A request body or parameter that cannot be decoded [dashboard, frame].
inline constexpr int64_t kCodeBodyParse = 100020001;

// ---- The SQL store and the transport: store failures, missing rows and routes, the rate limiter.

// A store failure: the database's error, a refused name or id, a keyed write that found no row (404) [auth, dashboard,
// sql, tabledata, util].
inline constexpr int64_t kCodeStore = 100030001;
// The store found no such row, database or table ("资源不存在"; errs::NotFound) [frame, sql, user].
inline constexpr int64_t kCodeNoSuchRow = 100030002;
// No route for the request's path ("未找到请求路由").
inline constexpr int64_t kCodeRouteNotFound = 100030003;
// The project rate limiter could not be read ("查询 Rate Limit 错误").
inline constexpr int64_t kCodeRateLimitRead = 100030006;

// ---- Flow scripts: the script engine.

// A flow script's "_state" cannot be set on a new instance.
inline constexpr int64_t kCodeStateInit = 100040001;
// A packed script library fails to run in a new instance.
inline constexpr int64_t kCodePackageRun = 100040002;
// A flow script fails to compile or its top level throws.
inline constexpr int64_t kCodeScriptRun = 100040003;
// A flow script without a "handler" function.
inline constexpr int64_t kCodeHandlerMissing = 100040004;
// The call of a flow script's handler fails or was stopped.
inline constexpr int64_t kCodeHandlerCall = 100040005;

// ---- Configuration.

// An encrypted configuration text that does not decrypt ("加密字符串错误！").
inline constexpr int64_t kCodeCipherText = 100050041;

// ---- The shared checks of a form: blank or taken names, ids and unique values, table ids.

// A plan whose cycle is not above zero.
inline constexpr int64_t kCodeCycleNotPositive = 120010001;
// A name that is blank after trimming ("名称不能为空") [access, archive, auth, dashboard, entity, record, schema,
// settings, tabledata, user].
inline constexpr int64_t kCodeNameEmpty = 120010002;
// A name another item holds ("名称[%s]已被占用") [access, archive, auth, dashboard, record, schema, settings,
// tabledata, user].
inline constexpr int64_t kCodeNameTaken = 120010003;
// An id, number or code that is blank (or a time column that is no number) [access, archive, auth, dashboard,
// settings, tabledata].
inline constexpr int64_t kCodeIdEmpty = 120010004;
// An id or number another item holds ("编号[%s]已被占用") [access, archive, auth, dashboard, settings, tabledata].
inline constexpr int64_t kCodeIdTaken = 120010005;
// A blank table id ("表id为空") [schema, tabledata].
inline constexpr int64_t kCodeTableIdEmpty = 120010006;
// The table check: no definition of the table id ("表ID {} 不存在") [schema, tabledata].
inline constexpr int64_t kCodeTableMissing = 120010007;
// A unique column's value another record holds ("[<title>]的值[<value>]已被占用") [archive, tabledata, user].
inline constexpr int64_t kCodeUniqueTaken = 120010008;

// ---- Login, the login limits, transactions and the menu rights of share users.

// No user data (answered 204).
inline constexpr int64_t kCodeNoUsers = 120020001;
// A login without a user name ("传入参数中没有用户名字段").
inline constexpr int64_t kCodeNoUsername = 120020002;
// A login without a password ("传入参数中没有密码字段").
inline constexpr int64_t kCodeNoPassword = 120020003;
// A login while the user is frozen after too many wrong passwords.
inline constexpr int64_t kCodeFrozen = 120020004;
// A wrong password, with the tries left before the freeze.
inline constexpr int64_t kCodeWrongPasswordLeft = 120020005;
// A login of a disabled user or application user ("用户【{}】已被禁用,无法登录").
inline constexpr int64_t kCodeUserDisabled = 120020006;
// A login of a user whose roles are all disabled.
inline constexpr int64_t kCodeRoleDisabled = 120020007;
// A login of an application with a wrong secret ("无效的第三方应用密码").
inline constexpr int64_t kCodeAppSecret = 120020008;
// A captcha check without the captcha session cookie ("未携带含sessionCaptchaId的cookie进行请求").
inline constexpr int64_t kCodeNoCaptchaCookie = 120020009;
// The captcha session could not be read ("获取sessionId的信息失败").
inline constexpr int64_t kCodeCaptchaSession = 120020010;
// A wrong captcha ("验证码错误").
inline constexpr int64_t kCodeCaptchaWrong = 120020011;
// A login without the captcha text ("验证码不存在或不是字符串类型").
inline constexpr int64_t kCodeCaptchaMissing = 120020012;
// A login beyond the number of users allowed online.
inline constexpr int64_t kCodeOnlineLimit = 120020013;
// A write transaction failed; the step that failed is the cause [access, archive, auth, backup, dashboard, localdata,
// oplog, record, schema, settings, tabledata, user].
inline constexpr int64_t kCodeTxFailed = 120020016;
// A share user whose name is not right ("用户%s名称不正确").
inline constexpr int64_t kCodeShareName = 120020017;
// A share user without the right to add menus ("用户无添加菜单权限").
inline constexpr int64_t kCodeMenuAdd = 120020018;
// A share user without the right to delete menus ("用户无删除菜单权限").
inline constexpr int64_t kCodeMenuDelete = 120020019;
// A share user without the right to change menus ("用户无修改菜单权限").
inline constexpr int64_t kCodeMenuEdit = 120020020;
// A share user without the right to change the home page ("用户无修改主页权限").
inline constexpr int64_t kCodeHomeEdit = 120020021;
// A share user's change that changes nothing ("用户没修改权限,本次修改内容为空").
inline constexpr int64_t kCodeEmptyChange = 120020022;
// A wrong password ("密码错误，请重新输入").
inline constexpr int64_t kCodeWrongPassword = 120020024;
// A login of a dormant user.
inline constexpr int64_t kCodeUserSleep = 120020025;
// A login of a closed user.
inline constexpr int64_t kCodeUserClosed = 120020026;
// A password-less login to a project that does not allow it (401, "当前项目不可免密登录").
inline constexpr int64_t kCodeNoSSO = 120020027;
// A login of a user whose registration is not approved yet.
inline constexpr int64_t kCodeUserExamine = 120020028;
// A new password that repeats one of the last ones.
inline constexpr int64_t kCodeHistoricPassword = 120020029;
// No user of the name ("用户不存在，请重新输入"), or no root user row [auth, user].
inline constexpr int64_t kCodeUserNotFound = 120020030;

// ---- The spreadsheet import of configuration properties.

// the form field "prop" is empty.
inline constexpr int64_t kCodePropParam = 120030001;

// ---- Partial updates: keys sent as null.

// Keys sent as null in a partial update that cannot be cleared [record, schema, settings, user].
inline constexpr int64_t kCodeNullColumns = 120040001;

// ---- Time operands of filters, and the related reads of list pages (owners, tables, catalogs, sites, ...).

// An online import whose download answered an unsuccessful status.
inline constexpr int64_t kCodeOnlineImportStatus = 120050005;
// A time text that does not parse: a filter's time operand, a creation or modification time [access, archive, auth,
// backup, dashboard, localdata, oplog, record, schema, settings, tabledata, user].
inline constexpr int64_t kCodeTimeParse = 120050006;
// Copy name ("因未对拷贝的流程图进行名称修改，导致流程图重名").
inline constexpr int64_t kCodeCopyName = 120050007;
// Import archive ("组件名称[{}]超出自定义组件目录").
inline constexpr int64_t kCodeImportArchive = 120050008;
// A recovered dashboard's free name that cannot be made ("_" part no number).
inline constexpr int64_t kCodeRecoveryName = 120050010;
// The creators (owners) of a list page could not be read [auth, dashboard, oplog, record, tabledata].
inline constexpr int64_t kCodeOwnerJoin = 120050011;
// The tables of a list page could not be read [dashboard, oplog, tabledata].
inline constexpr int64_t kCodeTableRead = 120050012;
// The catalogs of a list page could not be read [dashboard, schema].
inline constexpr int64_t kCodeCatalogJoin = 120050013;
// The sites of a list page could not be read [dashboard, record].
inline constexpr int64_t kCodeSiteJoin = 120050014;
// A creation given no row (null document) ("数据为空") [auth, dashboard, oplog, schema, settings, tabledata, user].
inline constexpr int64_t kCodeNoRow = 120050015;
// The dashboards of a list page or definition could not be read [dashboard, oplog, schema].
inline constexpr int64_t kCodeDashboardRead = 120050016;
// The confirming users of warnings could not be read.
inline constexpr int64_t kCodeConfirmUserRead = 120050017;
// The warnings of a list page could not be read [oplog, tabledata].
inline constexpr int64_t kCodeWarningRead = 120050018;
// The flows of a list page could not be read.
inline constexpr int64_t kCodeFlowRead = 120050019;
// The departments of a record list could not be read.
inline constexpr int64_t kCodeDeptRead = 120050020;
// The role links of users could not be read [auth, user].
inline constexpr int64_t kCodeUserRoleRead = 120050021;
// The themes of a site list could not be read.
inline constexpr int64_t kCodeThemeJoin = 120050022;
// The roles of a record list could not be read.
inline constexpr int64_t kCodeRoleRead = 120050023;
// The creators of records or definitions could not be read [schema, tabledata].
inline constexpr int64_t kCodeRecordCreatorRead = 120050024;
// The modifiers of records could not be read.
inline constexpr int64_t kCodeRecordModifierRead = 120050025;
// A change of a dashboard the caller may not edit ("当前用户没有该画面的修改权限").
inline constexpr int64_t kCodeEditRefused = 120050026;
// an online import's host is not one it may fetch from.
inline constexpr int64_t kCodeOnlineImportHost = 120050027;

// ---- Departments, roles and their member links.

// A member or recipient without an id ("用户id为空") [auth, settings].
inline constexpr int64_t kCodeMemberIdEmpty = 120060001;
// A department move that would make its parents a cycle ("父子部门循环错误").
inline constexpr int64_t kCodeParentCycle = 120060002;
// A department id change whose new id is no text ("传入的新部门编号不是字符串").
inline constexpr int64_t kCodeNewDeptIdNotText = 120060003;
// Role, department or relation links of a filter or user could not be read [auth, localdata, oplog, record, tabledata,
// user].
inline constexpr int64_t kCodeLinksRead = 120060004;
// The departments of records or definitions could not be read [auth, oplog, schema].
inline constexpr int64_t kCodeRecordDept = 120060005;
// The department links of users could not be read [auth, user].
inline constexpr int64_t kCodeUserDeptRead = 120060006;
// The parents of a department could not be read.
inline constexpr int64_t kCodeParentsRead = 120060007;

// ---- The caller's login information.

// The caller's login information could not be read [oplog, schema, tabledata].
inline constexpr int64_t kCodeLoginInfoRead = 120080001;

// ---- Media: audio uploads.

// "文件名后缀未找到".
inline constexpr int64_t kCodeNoExtension = 120090001;
// "文件大于5M".
inline constexpr int64_t kCodeAudioTooLarge = 120090002;
// "文件创建失败,文件存在".
inline constexpr int64_t kCodeFileExists = 120090003;

// ---- Media: the media library (folders, archives, chunked uploads).

// A media library upload failed.
inline constexpr int64_t kCodeLibUploadFailed = 120100001;
// A folder to create without a name ("要创建的目录名为空").
inline constexpr int64_t kCodeLibEmptyDirName = 120100004;
// An uploaded archive that cannot be read or unpacks beyond its limit ("压缩包中的 {} 解压后超过{}字节的限制").
inline constexpr int64_t kCodeArchiveRead = 120100005;
// An upload that is no SVG, .tar.gz or .zip file ("文件格式错误,非svg、.tar.gz、.zi格式").
inline constexpr int64_t kCodeArchiveFormat = 120100006;
// Lib archive missing ("文件不存在").
inline constexpr int64_t kCodeLibArchiveMissing = 120100007;
// Lib archive target exists ("解压到当前目录失败:已存在同名文件夹").
inline constexpr int64_t kCodeLibArchiveTargetExists = 120100008;
// Lib built in read only ("不支持修改内置资源").
inline constexpr int64_t kCodeLibBuiltInReadOnly = 120100009;
// Lib reserved name ("根目录中不能新建名为内置资源的文件夹").
inline constexpr int64_t kCodeLibReservedName = 120100010;
// The media library could not walk a folder.
inline constexpr int64_t kCodeLibExamineFailed = 120100011;
// Lib exists ("已存在相同名称的文件或目录").
inline constexpr int64_t kCodeLibExists = 120100012;
// Lib whole built in ("不支持整体复制内置资源").
inline constexpr int64_t kCodeLibWholeBuiltIn = 120100015;
// Lib empty project ("项目ID为空").
inline constexpr int64_t kCodeLibEmptyProject = 120100017;
// Lib no storage ("未配置本地储存路径").
inline constexpr int64_t kCodeLibNoStorage = 120100018;
// Lib no such dir ("未找到此目录").
inline constexpr int64_t kCodeLibNoSuchDir = 120100021;
// Lib not dir ("路径非文件夹").
inline constexpr int64_t kCodeLibNotDir = 120100022;
// Lib user files ("不支持修改其他用户的文件") [dashboard, media].
inline constexpr int64_t kCodeLibUserFiles = 120100023;
// Lib whole project ("禁止彻底删除项目全部文件,请检查删除路径") [media, tabledata].
inline constexpr int64_t kCodeLibWholeProject = 120100024;
// "解析切片错误".
inline constexpr int64_t kCodeChunkParse = 120100028;
// "写入切片数据错误".
inline constexpr int64_t kCodeChunkWrite = 120100030;
// a prepare's folder or content hash longer than its column ("上传路径超过{}个字符").
inline constexpr int64_t kCodeChunkCatalog = 120100031;
// a file larger than a chunked upload may make ("文件大小{}字节超过分片上传的上限{}字节").
inline constexpr int64_t kCodeChunkTooLarge = 120100032;

// ---- SMS templates.

// The SMS template list failed (wrapping the cause).
inline constexpr int64_t kCodeSmsTemplate = 120120001;

// ---- SVG categories.

// a shared category not in memory (data {"dir": name}).
inline constexpr int64_t kCodeSvgNotScanned = 120130001;

// ---- System variables and their spreadsheet upload.

// A create without a type, or a replace without one: "必填项[类型]为空".
inline constexpr int64_t kCodeVariableNoType = 120140002;
// A replace without a number: "必填项[编号]为空".
inline constexpr int64_t kCodeVariableNoUID = 120140003;
// A create or replace without a value: "必填项[值]为空".
inline constexpr int64_t kCodeVariableNoValue = 120140004;
// A data row with a name but a blank number; data {"index": row}.
inline constexpr int64_t kCodeExcelBlankUID = 120140005;
// A data row with a blank type while its name or number is filled; data {"index": row}.
inline constexpr int64_t kCodeExcelBlankType = 120140006;
// A number that an earlier row of the same upload has; data {"index": row}.
inline constexpr int64_t kCodeExcelRepeatedUID = 120140007;
// A number with a character outside the allowed set.
inline constexpr int64_t kCodeVariableUIDCharacter = 120140008;
// The value does not fit the type: "存入值类型错误 <why>".
inline constexpr int64_t kCodeVariableValueType = 120140009;

// ---- Restoring archived records.

// Restore no table ("传入参数表ID为空").
inline constexpr int64_t kCodeRestoreNoTable = 120150001;
// Restore no record ("传入参数记录ID为空").
inline constexpr int64_t kCodeRestoreNoRecord = 120150002;

// ---- The WeChat official account.

// A WeChat event key without a project, or WeChat refused the token request.
inline constexpr int64_t kCodeWechatEventKey = 120160001;
// Wechat no token ("access_token不存在或类型错误").
inline constexpr int64_t kCodeWechatNoToken = 120160002;
// Wechat no expiry ("expires_in不存在或类型错误").
inline constexpr int64_t kCodeWechatNoExpiry = 120160003;
// WeChat could not make a QR code.
inline constexpr int64_t kCodeWechatQRCode = 120160004;
// WeChat could not make a QR code on the retry with a new token.
inline constexpr int64_t kCodeWechatQRCodeRetry = 120160005;
// WeChat's user information could not be read.
inline constexpr int64_t kCodeWechatUserInfo = 120160006;
// The project's settings hold no WeChat account (wechat.appid, wechat.secret): nothing is asked of WeChat.
inline constexpr int64_t kCodeWechatNotConfigured = 120160007;

// ---- Time-series queries and writes.

// The tables of a time-series query could not be loaded.
inline constexpr int64_t kCodeTableLoad = 120170001;
// A time-series query that cannot be translated for TDengine.
inline constexpr int64_t kCodeTaosTranslation = 120170002;
// A time-series query that cannot be translated for InfluxDB (causes 120170007-17).
inline constexpr int64_t kCodeTranslation = 120170003;
// The data points of a record could not be read.
inline constexpr int64_t kCodeRecordPoints = 120170004;
// The latest values could not be read from Redis at all.
inline constexpr int64_t kCodeLatestRead = 120170005;
// A manual write names no record ("未传入记录ID").
inline constexpr int64_t kCodeNoRecord = 120170006;
// A query field that is no text.
inline constexpr int64_t kCodeFieldType = 120170007;
// A geographic query without fields ("没有指定要查询的字段").
inline constexpr int64_t kCodeGeoFields = 120170008;
// A query id without a table.
inline constexpr int64_t kCodeRecordWithoutTable = 120170009;
// A query where the caller may see no device ("权限范围内没有可以查看的设备").
inline constexpr int64_t kCodeNothingPermitted = 120170010;
// A time-series statement failed in the driver.
inline constexpr int64_t kCodeDriver = 120170011;
// A time-series range value that is no RFC 3339 time.
inline constexpr int64_t kCodeTsdbTimeValue = 120170012;
// A scheduled query whose start point cannot be read.
inline constexpr int64_t kCodeStartPoint = 120170013;
// A scheduled query whose first point cannot be read.
inline constexpr int64_t kCodeFirstPoint = 120170014;
// A scheduled query whose first point is after its end.
inline constexpr int64_t kCodeFirstPointAfter = 120170015;
// A scheduled query whose next point cannot be computed.
inline constexpr int64_t kCodeNextPoint = 120170016;
// A group-by time that is not a whole number.
inline constexpr int64_t kCodeGroupNumber = 120170017;
// The data points of a table could not be read.
inline constexpr int64_t kCodeTablePoints = 120170018;

// ---- The local data client.

// A failure of the local data client's collaborators; the message is the cause's own text.
inline constexpr int64_t kDataClientCode = 120180001;

// ---- Users, their passwords, third-party applications and the approval of user changes.

// "传入参数中password字段为空" [auth, user].
inline constexpr int64_t kCodePasswordEmpty = 120190005;
// A DingTalk user lookup failed.
inline constexpr int64_t kCodeDingTalkLookup = 120190008;
// Role id empty ("角色id为空").
inline constexpr int64_t kCodeRoleIdEmpty = 120190009;
// A department or dashboard id that is blank [localdata, user].
inline constexpr int64_t kCodeDeptIdEmpty = 120190010;
// A department-type table without an id ("部门类型表({})id为空") [auth, user].
inline constexpr int64_t kCodeShareDeptId = 120190011;
// "包含用户数据".
inline constexpr int64_t kCodeUsersExist = 120190012;
// "不允许修改默认第三方应用".
inline constexpr int64_t kCodeUpdateDefaultApp = 120190013;
// "两次输入的新密码不一致".
inline constexpr int64_t kCodePasswordMismatch = 120190014;
// "新密码与旧密码重复,请重新设定".
inline constexpr int64_t kCodePasswordRepeated = 120190015;
// "不允许删除默认第三方应用".
inline constexpr int64_t kCodeDeleteDefaultApp = 120190016;
// "不允许删除超级管理员".
inline constexpr int64_t kCodeDeleteRoot = 120190017;
// A table definition's dashboard link without an id ("画面id为空").
inline constexpr int64_t kCodeDashboardIdEmpty = 120190018;
// A token that could not be had (settings, request, answer or cache write), wrapped without a message of its own.
inline constexpr int64_t kCodeOutsideToken = 120190019;
// A WeChat user lookup failed.
inline constexpr int64_t kCodeWechatLookup = 120190020;
// "提交审核成功，请耐心等待审核结果".
inline constexpr int64_t kCodeExamineAdd = 120190021;
// "该用户删除正在审核中".
inline constexpr int64_t kCodeDeletePending = 120190022;
// "提交审核成功，审核通过后，修改内容将会生效".
inline constexpr int64_t kCodeExamineEdit = 120190023;

// ---- Table definitions (schemas), their row types and the tables behind them.

// A driver statistics request without a driver id ("驱动id为空").
inline constexpr int64_t kCodeDriverIdEmpty = 120200001;
// A definition's "id" property that is missing or no text.
inline constexpr int64_t kCodeIdPropertyType = 120200002;
// A table definition without a device configuration object ("表 {} 设备配置不存在或非对象").
inline constexpr int64_t kCodeDeviceConfigMissing = 120200003;
// A record whose id is missing or no text ("表数据字段id不存在或非字符串") [schema, tabledata].
inline constexpr int64_t kCodeRecordIdNotText = 120200005;
// A definition property key of digits only.
inline constexpr int64_t kCodeNumericPropertyKey = 120200010;
// A definition property key with a character that is not allowed.
inline constexpr int64_t kCodeIllegalPropertyKey = 120200011;
// A table's data table could not be made or migrated [localdata, schema, tabledata].
inline constexpr int64_t kCodeDataTable = 120200012;
// The record table could not be made [localdata, schema].
inline constexpr int64_t kCodeRecordTable = 120200013;
// The definition table could not be made [localdata, schema].
inline constexpr int64_t kCodeDefinitionTable = 120200014;
// A definition or record row that cannot be built from the document ("记录配置需要一个对象") [archive, localdata,
// record, schema, tabledata].
inline constexpr int64_t kCodeWriteRow = 120200015;
// The child tables of a computing table cannot be read [schema, tabledata].
inline constexpr int64_t kCodeChildTables = 120200016;
// A mapped node whose table object has no text id ("映射节点的表对象中不存在表id字段或类型错误").
inline constexpr int64_t kCodeMappedTableId = 120200017;
// A mapped node whose asset object has no text id ("映射节点的资产对象中不存在资产ID字段或类型错误").
inline constexpr int64_t kCodeMappedAssetId = 120200018;
// A mapped node's table could not be read.
inline constexpr int64_t kCodeMappedTableRead = 120200019;
// A mapped node's record could not be read.
inline constexpr int64_t kCodeMappedRecordRead = 120200020;
// A table id with a character outside letters, digits, Han and ! @ $ ( ) : - _.
inline constexpr int64_t kCodeTableIdCharacters = 120200024;
// The parent tables of a relation could not be read.
inline constexpr int64_t kCodeParentTablesRead = 120200025;
// The child tables of a relation could not be read.
inline constexpr int64_t kCodeChildTablesRead = 120200026;
// A table id that is blank.
inline constexpr int64_t kCodeTableIdBlank = 120200027;
// A table id another definition holds, or a system table name.
inline constexpr int64_t kCodeTableIdTaken = 120200028;
// A fault while a row type is built or filled ("动态建表失败 <what>").
inline constexpr int64_t kRowTypeFault = 120200029;

// ---- Table data: record writes, ids, serial numbers, the caller's context, data sources and refusals.

// "未查询到对应的表定义" [record, tabledata].
inline constexpr int64_t kCodeNoDefinition = 120210001;
// A device number with a character that is not allowed [archive, tabledata].
inline constexpr int64_t kCodeDeviceId = 120210002;
// "当前用户不能进行添加操作" [archive, tabledata].
inline constexpr int64_t kCodeAddDenied = 120210003;
// A record change could not be announced.
inline constexpr int64_t kCodeDataMessage = 120210004;
// A record or property import failed; the failing sheet's error is the cause [archive, record].
inline constexpr int64_t kCodeImportFailed = 120210005;
// The first record answered for a child table has the empty text as its id.
inline constexpr int64_t kCodeChildRecordId = 120210006;
// A device id change whose new id is no text ("传入的新设备编号不是字符串").
inline constexpr int64_t kCodeNewDeviceIdNotText = 120210007;
// New id empty ("传入的新记录编号不存在或为空").
inline constexpr int64_t kCodeNewIdEmpty = 120210008;
// A serial number column with a bad digit count.
inline constexpr int64_t kCodeSerialBitNum = 120210009;
// A serial number column with a bad start number.
inline constexpr int64_t kCodeSerialStartNum = 120210010;
// A serial number column with a bad step.
inline constexpr int64_t kCodeSerialStepNum = 120210011;
// A value that does not fit its decimal column [tabledata, user].
inline constexpr int64_t kCodeCustomFloat = 120210012;
// A value that does not fit its integer column [schema, tabledata, user].
inline constexpr int64_t kCodeCustomInt = 120210013;
// A relation column's value that is no id list [tabledata, user].
inline constexpr int64_t kCodeCustomRelate = 120210014;
// context without a `roles` list ("用户的角色ID列表字段不存在或格式错误").
inline constexpr int64_t kCodeNoRoles = 120210017;
// context without a text `id` ("用户缓存中用户id字段不存在或类型错误").
inline constexpr int64_t kCodeNoUserId = 120210018;
// an entry's roles or users do not normalise.
inline constexpr int64_t kCodeRoleFormat = 120210021;
// An import sheet whose titles name no column.
inline constexpr int64_t kCodeImportTitle = 120210022;
// An import row without a required value.
inline constexpr int64_t kCodeImportRequired = 120210023;
// a department's data settings cannot be read.
inline constexpr int64_t kCodeDeptSetting = 120210025;
// the department tree walk failed.
inline constexpr int64_t kCodeDeptWalk = 120210027;
// The caller's login context could not be stored or read, or is no object [auth, dashboard, tabledata].
inline constexpr int64_t kCodeLoginContext = 120210028;
// 423: the share time-out passed.
inline constexpr int64_t kCodeShareTimeout = 120210029;
// 423: the user row cannot be read again.
inline constexpr int64_t kCodeUserReread = 120210030;
// The links of a record could not be read.
inline constexpr int64_t kLinkReadFailed = 120210033;
// A data-source answer without records ("记录数据为空").
inline constexpr int64_t kCodeProxyEmpty = 120210034;
// A data-source interface that is not configured or failed ("数据接口未配置").
inline constexpr int64_t kCodeProxyFailed = 120210035;
// A data source without a count interface ("数据源数量接口为空").
inline constexpr int64_t kCodeCountInterfaceEmpty = 120210037;
// A data-source count that is no number.
inline constexpr int64_t kCodeCountNotNumber = 120210038;
// A refusal (401): a record, grant or import the caller may not change ("当前用户无权授予超级管理员或未持有的角色")
// [archive, tabledata, tsdb, user].
inline constexpr int64_t kCodeNotEditable = 120210039;
// A device-setting document that cannot be queued ("设备类型配置队列未就绪") [archive, tabledata].
inline constexpr int64_t kCodeConfigQueue = 120210040;

// ---- Configuration records, the record query and the live-value filter.

// "传入参数不含关联的表字段".
inline constexpr int64_t kCodeRecordNoTable = 120220001;
// "传入参数不含关联的设备字段".
inline constexpr int64_t kCodeRecordNoAsset = 120220002;
// "parentId" without a text "parentTableId" beside it.
inline constexpr int64_t kCodeNoParentTable = 120220004;
// "返回结果中不存在表ID字段".
inline constexpr int64_t kCodeQueryTableRef = 120220005;
// "返回结果中不存在表记录ID字段".
inline constexpr int64_t kCodeQueryAssetRef = 120220006;
// the live-value filter failed (wraps its error).
inline constexpr int64_t kCodeQueryLiveFilter = 120220007;
// the online states could not be read.
inline constexpr int64_t kCodeQueryOnline = 120220008;
// the caller's focus rows could not be read [record, tabledata].
inline constexpr int64_t kCodeFocusRead = 120220009;
// "tableInfo" cannot be reduced to an id.
inline constexpr int64_t kCodeRecordTableRef = 120220010;
// "tableData" cannot be reduced to an id.
inline constexpr int64_t kCodeRecordAssetRef = 120220011;
// "实时数据筛选用的逻辑对象类型错误".
inline constexpr int64_t kCodeLiveCondition = 120220012;
// a threshold that is no number (wraps the reader's error).
inline constexpr int64_t kCodeLiveThreshold = 120220013;
// the page's "limit" (or "skip") is no usable number.
inline constexpr int64_t kCodeLivePage = 120220014;
// "分页时skip字段超过返回结果总量".
inline constexpr int64_t kCodeLiveSkip = 120220015;
// "关联表ID为空".
inline constexpr int64_t kCodeRecordTableIdEmpty = 120220016;
// "关联资产ID为空".
inline constexpr int64_t kCodeRecordAssetIdEmpty = 120220017;
// "查询回来的记录配置的ID字段不存在".
inline constexpr int64_t kCodeRecordStoredId = 120220018;
// more "param-" conditions than kMaxLiveKeys.
inline constexpr int64_t kCodeLiveKeys = 120220019;
// a data-point id of digits only.
inline constexpr int64_t kCodePropNumericId = 120220021;
// a data-point id with a sign that is not allowed.
inline constexpr int64_t kCodePropSignedId = 120220022;
// a warning kind of no known name.
inline constexpr int64_t kCodePropWarnKind = 120220023;
// a warning logic that is no JSON object.
inline constexpr int64_t kCodePropWarnLogic = 120220024;
// an "array" cell that is no JSON list [archive, record].
inline constexpr int64_t kCodeFunctionArrayCell = 120220025;
// an "object" cell that is no JSON object [archive, record].
inline constexpr int64_t kCodeFunctionObjectCell = 120220026;
// A warning logic with an empty field ("报警逻辑").
inline constexpr int64_t kCodePropEmptyField = 120220027;
// A warning logic field of the wrong type ("报警逻辑").
inline constexpr int64_t kCodePropFieldType = 120220028;
// A warning logic without a field ("报警逻辑").
inline constexpr int64_t kCodePropNoField = 120220029;
// the sheet's configuration record could not be written.
inline constexpr int64_t kCodePropCreate = 120220030;
// another live record holds the table and asset.
inline constexpr int64_t kCodeRecordPairTaken = 120220031;
// A caller without access to the front end ("无权限访问前台").
inline constexpr int64_t kCodeNoFrontAccess = 120220032;
// A caller without access to the administration ("无权限访问中台").
inline constexpr int64_t kCodeNoAdminAccess = 120220033;

// ---- The super-administrator role, and the scheduled clean and archive plans of the operation log.

// A change of the super-administrator role; also a plan request whose query or body cannot be read [app, auth, oplog,
// schema].
inline constexpr int64_t kCodeSuperAdminChange = 120230001;
// A deletion of the super-administrator role; also the users of archived log entries could not be read [app, auth,
// oplog].
inline constexpr int64_t kCodeSuperAdminDelete = 120230002;
// The tables of archived log entries could not be read.
inline constexpr int64_t kCodeArcTable = 120230003;
// The reports of archived log entries could not be read.
inline constexpr int64_t kCodeArcReport = 120230004;
// The dashboards of archived log entries could not be read.
inline constexpr int64_t kCodeArcDashboard = 120230005;
// The confirming users of archived warnings could not be read.
inline constexpr int64_t kCodeArcConfirmUser = 120230006;
// The warnings of archived log entries could not be read.
inline constexpr int64_t kCodeArcWarning = 120230007;
// The flows of archived log entries could not be read.
inline constexpr int64_t kCodeArcFlow = 120230008;
// The departments of archived log entries could not be read.
inline constexpr int64_t kCodeArcDepartment = 120230009;
// The events of archived log entries could not be read.
inline constexpr int64_t kCodeArcEvent = 120230010;
// A plan name the project already has, or a plan that cannot be added ("项目 [{}] 已存在名称为 [{}] 的定时任务").
inline constexpr int64_t kCodeCycleName = 120230012;
// A plan whose configuration is not valid ("定时清除任务配置不合规:") [entity, oplog].
inline constexpr int64_t kCodeCycleInvalid = 120230013;
// A plan whose log types repeat another plan's ("日志类型配置与 [{}] 完全重复").
inline constexpr int64_t kCodeCycleSameTypes = 120230014;
// A clean plan equal to the archive plan ("项目 [{}] 的清除任务与归档任务配置完全相同").
inline constexpr int64_t kCodeCycleSameAsOther = 120230015;
// A plan without a name, type or configuration ("配置名称或类型为空").
inline constexpr int64_t kCodeCronEmpty = 120230016;
// A plan of an unknown cycle type ("不支持的周期类型: {}").
inline constexpr int64_t kCodeCycleType = 120230017;
// A plan that cannot be scheduled ("设置定时任务失败: {}").
inline constexpr int64_t kCodeCycleSchedule = 120230018;
// A plan name with a special character ("名称存在特殊字符: {}").
inline constexpr int64_t kCodeCycleSpecial = 120230019;
// A one-off run without start and end time, or of an unknown kind ("起始时间和终止时间不能同时为空").
inline constexpr int64_t kCodeOnceRefused = 120230020;

// ---- Backups and their archives.

// A backup export failed.
inline constexpr int64_t kCodeBackupExport = 120240001;
// A backup import failed.
inline constexpr int64_t kCodeBackupImport = 120240002;
// A backup archive upload could not be opened.
inline constexpr int64_t kCodeUploadOpen = 120240003;
// A backup archive upload failed.
inline constexpr int64_t kCodeUpload = 120240004;
// A backup archive download failed: unknown id or missing folder.
inline constexpr int64_t kCodeDownload = 120240005;
// A backup could not be read.
inline constexpr int64_t kCodeBackupGet = 120240006;
// A backup could not be deleted.
inline constexpr int64_t kCodeBackupDelete = 120240007;
// The backups could not be listed.
inline constexpr int64_t kCodeBackupQuery = 120240008;
// A backup could not be changed.
inline constexpr int64_t kCodeBackupUpdate = 120240009;

// ---- Backup plans.

// A backup plan could not be created.
inline constexpr int64_t kCodeCycleCreate = 120250001;
// A backup plan could not be deleted.
inline constexpr int64_t kCodeCycleDelete = 120250002;
// A backup plan could not be changed.
inline constexpr int64_t kCodeCycleUpdate = 120250003;
// A backup plan could not be read.
inline constexpr int64_t kCodeCycleGet = 120250004;
// The backup plans could not be listed.
inline constexpr int64_t kCodeCycleQuery = 120250005;

// ---- Dependencies.

// A poll of the operations service failed (no reply, a reply that is no JSON object, or an unsuccessful status).
inline constexpr int64_t kCodeDependencyPoll = 120260001;

// ---- The placeholder code.

// The placeholder number of failures never given one of their own: a WeChat callback signature, a plan update, a
// deleted variable read back, a settings caller whose token fails, a column map, a serial number field [oplog,
// settings, tabledata, user].
inline constexpr int64_t kCodeUnnumbered = 123456789;

}  // namespace core
