// The script-file chooser of utility apps: one level of an organisation's file manager as
// uniform entries, two HTTP routes over it, and the browser widget that browses them.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

// Used as `__module__` for the endpoint functions, the root_path getter and OrganizationContext.
// Pickle imports a class's module by this text and then looks the class up there, so the string
// has to stay equal to the path under which this extension is imported.
constexpr const char *kModule = "solvarin_client.plugin.widget.script_file_chooser";

// Null until module init stores the module here, so nothing that goes through mod_attr may run
// before that. Init also takes a reference which the code here does not give back, so the pointer
// stays valid for later calls. Being a raw pointer, it runs no destructor at process exit, when
// the interpreter may already be gone.
PyObject *g_module = nullptr;
// Looks the name up on the module at each call instead of caching the object. Assigning another
// object to `get_directory_content` or `_safe_join` on this module therefore changes what the next
// request uses, and a name that has been deleted raises AttributeError. The caller must hold the
// GIL.
py::object mod_attr(const char *name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

// Tests truth, not presence, so a value can exist and still count as unset. Where only None
// matters the code calls is_none() instead: a parent_dir_id of 0 is passed on as an id and is not
// taken for the root.
bool is_set(py::handle v) { return support::truth(v); }
// The fallback applies only when the key is absent; a key that is present with None gives None.
// The mapping needs a Python `get` method, so a dict works while an entry that is a list raises
// AttributeError. The result owns its reference and does not depend on the mapping staying alive.
py::object get(py::handle mapping, const char *key, py::handle fallback = py::none()) {
  return mapping.attr("get")(key, fallback);
}

// The first of `keys` whose value in `entry` counts as set, else None.
py::object first_set(py::handle entry, std::initializer_list<const char *> keys) {
  // The order of the keys is the order of preference. With the keys dir_name and name, the entry
  // {"dir_name": None, "name": "lib"} fails the test on the first pass and returns "lib" on the
  // second.
  for (const char *key : keys) {
    py::object value = get(entry, key);
    if (is_set(value)) return value;
  }
  // Callers can take None as "nothing found" without doubt, because a value that is itself None
  // does not pass is_set. They test it with is_none() and then fill in a default name or build the
  // path.
  return py::none();
}

// ---------------------------------------------------------------------------------------
// The widget's texts

constexpr const char *kStyle =
    R"CSS(.script-picker-overlay[hidden],.script-picker-modal[hidden],.script-picker-modal [hidden]{display:none !important;}
.script-picker-overlay{position:fixed;top:0;right:0;bottom:0;left:0;background:rgba(8,10,16,0.62);backdrop-filter:blur(6px);-webkit-backdrop-filter:blur(6px);z-index:25000;}
.script-picker-modal{position:fixed;top:50%;left:50%;transform:translate(-50%,-50%);width:840px;height:560px;max-width:95vw;max-height:90vh;z-index:25001;display:flex;flex-direction:column;box-sizing:border-box;background:#1d2027;color:#e6e8ee;border:1px solid #343a46;border-radius:12px;box-shadow:0 24px 60px rgba(0,0,0,0.55);font-family:system-ui,-apple-system,"Segoe UI",sans-serif;font-size:13px;overflow:hidden;}
.script-picker-header{display:flex;justify-content:space-between;align-items:flex-start;gap:16px;padding:16px 20px 12px;border-bottom:1px solid #2c313c;}
.script-picker-title{font-size:16px;font-weight:600;margin:0 0 4px;}
.script-picker-modal .setting-hint{color:#9aa3b2;font-size:12px;margin:0;}
.script-picker-org-link{display:inline-block;margin-top:6px;color:#6cb2ff;font-size:12px;text-decoration:none;}
.script-picker-current{color:#9aa3b2;font-size:12px;max-width:45%;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;}
.script-picker-body{flex:1;min-height:0;display:grid;grid-template-columns:230px 1fr;}
.script-picker-tree-panel{display:flex;flex-direction:column;min-height:0;border-right:1px solid #2c313c;}
.script-picker-panel-title{padding:10px 12px 6px;color:#9aa3b2;font-size:12px;}
.script-picker-tree{flex:1;overflow:auto;padding:0 6px 8px;}
.script-picker-main{display:flex;flex-direction:column;min-height:0;}
.script-picker-toolbar{padding:10px 12px;border-bottom:1px solid #2c313c;}
.script-picker-toolbar input{width:100%;box-sizing:border-box;}
.script-picker-file-list{flex:1;overflow:auto;padding:6px 8px;}
.script-picker-footer{padding:10px 20px 14px;border-top:1px solid #2c313c;}
.script-picker-filename-section{display:flex;flex-direction:column;gap:4px;margin-bottom:8px;}
.script-picker-divider{height:1px;background:#2c313c;margin:6px 0 10px;}
.script-picker-actions{display:flex;align-items:center;gap:10px;}
.script-picker-selected{flex:1;color:#c3c9d4;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;}
)CSS"
    R"CSS(.picker-tree-row{display:flex;align-items:center;gap:4px;padding:4px 6px;border-radius:6px;cursor:pointer;white-space:nowrap;}
.picker-tree-row:hover,.picker-row:hover{background:#272c36;}
.picker-tree-node.selected>.picker-tree-row,.picker-row.selected{background:#2f4a73;}
.picker-tree-toggle{display:inline-block;width:14px;text-align:center;color:#9aa3b2;}
.picker-tree-toggle::before{content:"▸";}
.picker-tree-node.expanded>.picker-tree-row .picker-tree-toggle::before{content:"▾";}
.picker-placeholder{padding:4px 8px;color:#8a93a3;font-size:12px;}
.picker-error{color:#ff8a80;}
.picker-row{display:flex;align-items:center;gap:8px;padding:6px 8px;border-radius:6px;cursor:pointer;}
.picker-row-main{flex:1;min-width:0;}
.picker-row-name,.picker-row-path{white-space:nowrap;overflow:hidden;text-overflow:ellipsis;}
.picker-row-path,.picker-row-size{color:#8a93a3;font-size:11px;}
.picker-empty{padding:24px 8px;text-align:center;color:#8a93a3;}
@media (max-width:900px){.script-picker-modal{width:min(90vw,600px);height:auto;}.script-picker-body{grid-template-columns:1fr;}.script-picker-tree-panel{height:180px;border-right:none;border-bottom:1px solid #2c313c;}.script-picker-current{display:none;}}
)CSS";

// The widget finds its elements by the data-script-picker-* attributes, not by class: setup looks
// up each part inside the modal, and a removed attribute leaves that part null. The overlay is
// looked up from the document, so it can stand beside the modal. The organisation link starts with
// an inline display:none because fetchContext reveals it by clearing that style; the `hidden`
// attribute would keep it invisible, since the style sheet enforces it with !important.
constexpr const char *kModal =
    R"HTML(<div class="script-picker-overlay" data-script-picker-overlay hidden></div>
<div class="script-picker-modal" data-script-picker-modal role="dialog" aria-modal="true" hidden>
  <div class="script-picker-header">
    <div class="script-picker-heading">
      <div class="script-picker-title">脚本管理器文件</div>
      <p class="setting-hint">双击文件即可选中，左侧目录支持逐级展开</p>
      <a class="script-picker-org-link" data-script-picker-org-link target="_blank" rel="noopener noreferrer" style="display:none">打开组织<span data-script-picker-org-name></span>的脚本管理器</a>
    </div>
    <div class="script-picker-current" data-script-picker-current-path>未选择目录</div>
  </div>
)HTML"
    R"HTML(  <div class="script-picker-body">
    <div class="script-picker-tree-panel">
      <div class="script-picker-panel-title">目录结构</div>
      <div class="script-picker-tree" data-script-picker-tree></div>
    </div>
    <div class="script-picker-main">
      <div class="script-picker-toolbar"><input type="search" class="setting-input" data-script-picker-search placeholder="搜索文件或目录"></div>
      <div class="script-picker-file-list" data-script-picker-file-list></div>
    </div>
  </div>
  <div class="script-picker-footer">
    <div class="script-picker-filename-section" data-script-picker-filename-section hidden>
      <label class="setting-label" data-script-picker-filename-label>文件名</label>
      <input type="text" class="setting-input" data-script-picker-filename-input placeholder="例如: script.py" autocomplete="off">
      <p class="setting-hint" data-script-picker-filename-hint>请输入文件名（包含扩展名）</p>
    </div>
    <div class="script-picker-divider" data-script-picker-divider hidden></div>
    <div class="script-picker-actions">
      <div class="script-picker-selected" data-script-picker-selected-path>未选择文件</div>
      <button type="button" class="button-secondary" data-script-picker-cancel>取消</button>
      <button type="button" class="button-primary" data-script-picker-confirm>使用该脚本</button>
    </div>
  </div>
</div>
)HTML";

// One closure holds the dialog state, so the triggers of a page share a single chooser. A click
// runs openFor, then fetchContext, reset, applyMode and showDialog. That order matters: reset
// starts loadRoot, which leads to restoreSaved, whose storage key needs the orgId stored by
// fetchContext; reset also sets the mode back to select and empties the file name, so applyMode
// has to follow it. Confirming writes the path into the target input and fires bubbling input and
// change events. `__STYLE__` and `__MODAL__` sit inside template literals and are filled in at
// module init.
constexpr const char *kWidgetTemplate =
    R"JS(
<script>
(function () {
  'use strict';
  var STYLE = `__STYLE__`;
  var MODAL = `__MODAL__`;
  var DEFAULT_API = '/api/script-picker';
  var state = {
    overlay: null, modal: null, parts: {}, api: DEFAULT_API, target: null,
    orgId: null, orgName: '', dirs: [], files: [], currentDirId: null, currentPath: '/',
    selectedFile: null, selectedRow: null, selectedNode: null, treeIndex: {},
    keyHandler: null, mode: 'select', defaultFilename: '', buttonText: ''
  };

  function normalizePath(path) {
    var p = path === null || path === undefined ? '' : String(path);
    if (!p) return '/';
    p = p.replace(/\\/g, '/').replace(/\/{2,}/g, '/');
    return p.charAt(0) === '/' ? p : '/' + p;
  }
  function parentPath(path) {
    var p = normalizePath(path);
    if (p === '/') return '/';
    if (p.charAt(p.length - 1) === '/') p = p.slice(0, -1);
    var cut = p.lastIndexOf('/');
    return cut <= 0 ? '/' : p.slice(0, cut);
  }
  function joinPath(base, name) {
    var b = String(base === null || base === undefined ? '' : base).replace(/\/+$/, '');
    var n = String(name === null || name === undefined ? '' : name).replace(/^\/+/, '');
    return b ? b + '/' + n : '/' + n;
  }
  function formatSize(value) {
    if (typeof value !== 'number' || !isFinite(value)) return '--';
    if (value >= 1048576) return (value / 1048576).toFixed(1) + ' MB';
    if (value >= 1024) return (value / 1024).toFixed(1) + ' KB';
    return value + ' B';
  }
  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
)JS"
    R"JS(
  function prefsKey() {
    var org = state.orgId || 'default';
    var utils = window.CommonUtils;
    if (utils && typeof utils.uiPrefsKey === 'function') return utils.uiPrefsKey('script_picker_dir', org);
    return ['zel', 'script_picker_dir', String(org)].filter(function (part) { return part; }).join(':');
  }
  function readSaved() {
    try {
      var raw = window.localStorage.getItem(prefsKey());
      return raw ? JSON.parse(raw) : null;
    } catch (err) {
      console.warn('[ScriptFileChooser] 读取目录偏好失败:', err);
      return null;
    }
  }
  function saveDirectory() {
    if (!state.orgId) return;
    try {
      window.localStorage.setItem(prefsKey(), JSON.stringify({ currentDirId: state.currentDirId, currentPath: state.currentPath }));
    } catch (err) {
      console.warn('[ScriptFileChooser] 保存目录偏好失败:', err);
    }
  }

  function request(path) {
    return fetch(state.api + path, { credentials: 'same-origin' }).then(function (res) {
      if (!res.ok) return res.text().then(function (body) { throw new Error(body || res.statusText || ''); });
      return res.json();
    });
  }
  function fetchNodes(dirId, path) {
    var query = [];
    if (dirId !== null && dirId !== undefined && dirId !== '') query.push('parent_dir_id=' + encodeURIComponent(String(dirId)));
    if (path) query.push('parent_path=' + encodeURIComponent(path));
    return request('/nodes?' + query.join('&'));
  }
  function errorText(err) { return err && err.message ? err.message : '加载失败'; }
  function showEmpty(text) {
    var list = state.parts.fileList;
    list.textContent = '';
    list.appendChild(element('div', 'picker-empty', text));
  }
  function setCurrent(dirId, path) {
    state.currentDirId = dirId;
    state.currentPath = normalizePath(path);
    state.parts.currentPath.textContent = state.currentPath;
  }
)JS"
    R"JS(
  function makeNode(dir, level) {
    var node = element('div', 'picker-tree-node');
    var id = dir.dir_id === null || dir.dir_id === undefined ? '' : String(dir.dir_id);
    var path = normalizePath(dir.path);
    node.dataset.dirId = id;
    node.dataset.path = path;
    node.dataset.level = String(level);
    var row = element('div', 'picker-tree-row');
    row.style.paddingLeft = (4 + 12 * level) + 'px';
    var toggle = element('span', 'picker-tree-toggle');
    if (!id) toggle.style.visibility = 'hidden';
    var label = element('span', 'picker-tree-label', dir.name || '未命名目录');
    row.appendChild(toggle);
    row.appendChild(label);
    node.appendChild(row);
    node.appendChild(element('div', 'picker-tree-children'));
    toggle.addEventListener('click', function (event) {
      event.stopPropagation();
      if (node.classList.contains('expanded')) node.classList.remove('expanded');
      else expandNode(node, false);
    });
    label.addEventListener('click', function () { selectNode(node); });
    state.treeIndex[path] = node;
    return node;
  }
  function expandNode(node, force) {
    node.classList.add('expanded');
    if (node.dataset.loading === 'yes') return Promise.resolve();
    if (!force && node.dataset.loaded === 'true') return Promise.resolve();
    node.dataset.loading = 'yes';
    var children = node.lastChild;
    children.textContent = '';
    children.appendChild(element('div', 'picker-placeholder', '加载中...'));
    var id = node.dataset.dirId;
    return fetchNodes(id ? id : null, node.dataset.path).then(function (data) {
      children.textContent = '';
      var dirs = (data && data.directories) || [];
      if (!dirs.length) {
        node.firstChild.firstChild.style.visibility = 'hidden';
      } else {
        var level = Number(node.dataset.level) + 1;
        dirs.forEach(function (dir) { children.appendChild(makeNode(dir, level)); });
      }
      node.dataset.loaded = 'true';
    }, function (err) {
      children.textContent = '';
      children.appendChild(element('div', 'picker-placeholder picker-error', errorText(err)));
      node.dataset.loaded = 'error';
    }).then(function () { node.dataset.loading = 'no'; });
  }
  function selectNode(node) {
    if (state.selectedNode === node) return Promise.resolve();
    if (state.selectedNode) state.selectedNode.classList.remove('selected');
    node.classList.add('selected');
    state.selectedNode = node;
    var id = node.dataset.dirId ? Number(node.dataset.dirId) : null;
    if (id !== null && isNaN(id)) id = null;
    setCurrent(id, node.dataset.path);
    expandNode(node, false);
    var listed = listDirectory(id, node.dataset.path);
    saveDirectory();
    return listed;
  }
  function listDirectory(dirId, path) {
    return fetchNodes(dirId, path).then(function (data) {
      var id = data.parent_dir_id !== null && data.parent_dir_id !== undefined ? data.parent_dir_id
        : (dirId !== null && dirId !== undefined ? dirId : null);
      setCurrent(id, data.parent_path || path || state.currentPath || '/');
      state.dirs = data.directories || [];
      state.files = data.files || [];
      renderList();
      saveDirectory();
    }, function (err) { showEmpty(errorText(err)); });
  }
)JS"
    R"JS(
  function makeRow(entry, isDir) {
    var row = element('div', 'picker-row ' + (isDir ? 'picker-row-dir' : 'picker-row-file'));
    row.appendChild(element('span', 'picker-row-icon', isDir ? '📁' : '📄'));
    var main = element('div', 'picker-row-main');
    main.appendChild(element('div', 'picker-row-name', entry.name || (isDir ? '未命名目录' : '未命名文件')));
    main.appendChild(element('div', 'picker-row-path', entry.path || ''));
    row.appendChild(main);
    if (!isDir) row.appendChild(element('span', 'picker-row-size', formatSize(entry.file_size)));
    return row;
  }
  function renderList() {
    var list = state.parts.fileList;
    var keyword = (state.parts.search.value || '').trim().toLowerCase();
    function matches(entry) {
      if (!keyword) return true;
      return String(entry.name || '').toLowerCase().indexOf(keyword) >= 0 ||
        String(entry.path || '').toLowerCase().indexOf(keyword) >= 0;
    }
    var dirs = state.dirs.filter(matches);
    var files = state.files.filter(matches);
    list.textContent = '';
    if (!dirs.length && !files.length) {
      showEmpty(keyword ? '未找到匹配的脚本' : '当前目录没有内容');
      return;
    }
    dirs.forEach(function (dir) {
      var row = makeRow(dir, true);
      row.addEventListener('click', function () { goToPath(dir.path); });
      row.addEventListener('dblclick', function () { goToPath(dir.path); });
      list.appendChild(row);
    });
    files.forEach(function (file) {
      var row = makeRow(file, false);
      row.addEventListener('click', function () { selectFile(file, row); });
      row.addEventListener('dblclick', function () { selectFile(file, row); confirmChoice(); });
      if (state.selectedFile && file.file_id === state.selectedFile.file_id) {
        row.classList.add('selected');
        state.selectedRow = row;
      }
      list.appendChild(row);
    });
  }
  function goToPath(path) {
    var target = normalizePath(path);
    if (target === '/') {
      setCurrent(null, '/');
      return listDirectory(null, null);
    }
    if (state.treeIndex[target]) return selectNode(state.treeIndex[target]);
    var best = null;
    Object.keys(state.treeIndex).forEach(function (known) {
      if (target.indexOf(known) === 0 && (!best || known.length > best.length)) best = known;
    });
    if (!best) return Promise.resolve();
    var chain = [];
    for (var step = target; step !== best && step !== '/'; step = parentPath(step)) chain.unshift(step);
    var node = state.treeIndex[best];
    return chain.reduce(function (done, ancestor) {
      return done.then(function () {
        if (state.treeIndex[ancestor]) { node = state.treeIndex[ancestor]; return null; }
        return expandNode(node, true).then(function () {
          if (state.treeIndex[ancestor]) node = state.treeIndex[ancestor];
        });
      });
    }, Promise.resolve()).then(function () {
      if (state.treeIndex[target]) return selectNode(state.treeIndex[target]);
      return null;
    });
  }
)JS"
    R"JS(
  function updateFooter() {
    var parts = state.parts;
    if (state.mode === 'create') {
      parts.selectedPath.textContent = '保存位置: ' + (state.currentPath || '/');
      parts.confirm.disabled = !parts.filenameInput.value.trim();
    } else {
      var file = state.selectedFile;
      parts.selectedPath.textContent = file ? (file.path || file.name || '') : '';
      parts.filenameInput.value = file ? (file.name || '') : '';
      parts.confirm.disabled = false;
    }
  }
  function selectFile(file, row) {
    if (state.selectedRow) state.selectedRow.classList.remove('selected');
    row.classList.add('selected');
    state.selectedRow = row;
    state.selectedFile = file;
    updateFooter();
  }
  function confirmChoice() {
    var target = state.target;
    if (!target) return;
    var value;
    if (state.mode === 'create') {
      var name = state.parts.filenameInput.value.trim();
      if (!name) {
        window.alert('请输入文件名');
        state.parts.filenameInput.focus();
        return;
      }
      value = normalizePath(joinPath(state.currentPath || '/', name));
    } else {
      if (!state.selectedFile) return;
      value = state.selectedFile.path || '';
    }
    target.value = value;
    try {
      target.dispatchEvent(new Event('input', { bubbles: true }));
      target.dispatchEvent(new Event('change', { bubbles: true }));
    } catch (err) { /* the page's listeners are its own */ }
    closeDialog();
  }
  function closeDialog() {
    state.overlay.hidden = true;
    state.modal.hidden = true;
    if (state.keyHandler) {
      document.removeEventListener('keydown', state.keyHandler);
      state.keyHandler = null;
    }
  }
  function showDialog() {
    state.overlay.hidden = false;
    state.modal.hidden = false;
    if (state.keyHandler) document.removeEventListener('keydown', state.keyHandler);
    state.keyHandler = function (event) { if (event.key === 'Escape') closeDialog(); };
    document.addEventListener('keydown', state.keyHandler);
  }
  function fetchContext() {
    return fetch(state.api + '/context', { credentials: 'same-origin' }).then(function (res) {
      if (!res.ok) return null;
      return res.json().then(function (context) {
        state.orgId = context.organization_id;
        state.orgName = context.organization_name || '';
        if (state.orgName) {
          state.parts.orgName.textContent = state.orgName;
          state.parts.orgLink.href = 'http://127.0.0.1:6886/scripts?org=' + encodeURIComponent(String(state.orgId));
          state.parts.orgLink.style.display = '';
        }
      });
    }).catch(function (err) {
      console.warn('[ScriptFileChooser] 获取组织信息失败:', err);
      state.parts.orgLink.style.display = 'none';
    });
  }
)JS"
    R"JS(
  function restoreSaved() {
    var saved = readSaved();
    if (!saved) return null;
    var path = saved.currentPath ? normalizePath(saved.currentPath) : '/';
    if (path === '/') return null;
    return goToPath(path).catch(function (err) {
      console.warn('[ScriptFileChooser] 恢复目录失败，尝试直接加载:', err);
      return listDirectory(saved.currentDirId === undefined ? null : saved.currentDirId, path);
    });
  }
  function loadRoot() {
    var parts = state.parts;
    parts.tree.textContent = '';
    setCurrent(null, '/');
    return fetchNodes(null, null).then(function (data) {
      setCurrent(data.parent_dir_id === null || data.parent_dir_id === undefined ? null : data.parent_dir_id,
        data.parent_path || '/');
      (data.directories || []).forEach(function (dir) { parts.tree.appendChild(makeNode(dir, 0)); });
      state.dirs = data.directories || [];
      state.files = data.files || [];
      renderList();
      return restoreSaved();
    }, function (err) {
      var text = errorText(err);
      parts.tree.textContent = '';
      parts.tree.appendChild(element('div', 'picker-placeholder picker-error', text));
      showEmpty(text);
    });
  }
  function reset() {
    var parts = state.parts;
    state.dirs = []; state.files = []; state.currentDirId = null; state.currentPath = '';
    state.selectedFile = null; state.selectedRow = null; state.selectedNode = null; state.treeIndex = {};
    state.mode = 'select';
    parts.fileList.textContent = '';
    parts.search.value = '';
    parts.filenameInput.value = '';
    parts.selectedPath.textContent = '未选择文件';
    parts.filenameSection.hidden = true;
    parts.divider.hidden = true;
    loadRoot();
  }
  function applyMode(mode) {
    var parts = state.parts;
    state.mode = mode;
    parts.filenameSection.hidden = false;
    parts.divider.hidden = false;
    if (mode === 'create') {
      parts.filenameInput.readOnly = false;
      parts.filenameInput.value = state.defaultFilename || '';
      parts.filenameInput.placeholder = '例如: script.py';
      parts.filenameLabel.textContent = '文件名';
      parts.filenameHint.textContent = '请输入文件名（包含扩展名）';
      parts.confirm.textContent = state.buttonText || '创建文件';
    } else {
      parts.filenameInput.value = '';
      parts.filenameInput.readOnly = true;
      parts.filenameInput.placeholder = '选择文件后将显示文件名';
      parts.filenameLabel.textContent = '选中的文件';
      parts.filenameHint.textContent = '已选择的文件名将显示在此处';
      parts.confirm.textContent = state.buttonText || '使用该脚本';
    }
  }
)JS"
    R"JS(
  function openFor(trigger) {
    var selector = trigger.getAttribute('data-script-picker-target');
    var target = null;
    try { target = selector ? document.querySelector(selector) : null; } catch (err) { target = null; }
    if (!target) {
      console.warn('[ScriptFileChooser] 未找到目标输入框：', selector);
      return Promise.resolve();
    }
    state.target = target;
    state.api = trigger.getAttribute('data-script-picker-api') ||
      document.body.getAttribute('data-script-picker-api') || DEFAULT_API;
    var mode = trigger.getAttribute('data-script-picker-mode') === 'create' ? 'create' : 'select';
    state.defaultFilename = trigger.getAttribute('data-script-picker-default-filename') || '';
    state.buttonText = trigger.getAttribute('data-script-picker-button-text') || '';
    return fetchContext().then(function () {
      reset();
      applyMode(mode);
      showDialog();
      if (mode === 'create') {
        setTimeout(function () {
          state.parts.filenameInput.focus();
          state.parts.filenameInput.select();
        }, 100);
      }
    });
  }
  function bindTriggers() {
    var triggers = document.querySelectorAll('[data-script-picker-trigger]');
    Array.prototype.forEach.call(triggers, function (trigger) {
      if (trigger.dataset.scriptPickerBound === '1') return;
      trigger.dataset.scriptPickerBound = '1';
      trigger.addEventListener('click', function (event) {
        event.preventDefault();
        openFor(trigger);
      });
    });
  }
  function setup() {
    if (!document.getElementById('script-picker-style')) {
      var style = document.createElement('style');
      style.id = 'script-picker-style';
      style.textContent = STYLE;
      document.head.appendChild(style);
    }
    if (!document.querySelector('[data-script-picker-modal]')) {
      var holder = document.createElement('div');
      holder.innerHTML = MODAL;
      while (holder.firstChild) document.body.appendChild(holder.firstChild);
    }
    state.overlay = document.querySelector('[data-script-picker-overlay]');
    state.modal = document.querySelector('[data-script-picker-modal]');
    function part(name) { return state.modal.querySelector('[data-script-picker-' + name + ']'); }
    state.parts = {
      orgLink: part('org-link'), orgName: part('org-name'), currentPath: part('current-path'),
      tree: part('tree'), search: part('search'), fileList: part('file-list'),
      filenameSection: part('filename-section'), filenameLabel: part('filename-label'),
      filenameInput: part('filename-input'), filenameHint: part('filename-hint'),
      divider: part('divider'), selectedPath: part('selected-path'),
      cancel: part('cancel'), confirm: part('confirm')
    };
    state.overlay.addEventListener('click', closeDialog);
    state.parts.cancel.addEventListener('click', closeDialog);
    state.parts.confirm.addEventListener('click', confirmChoice);
    state.parts.search.addEventListener('input', renderList);
    bindTriggers();
    if (window.MutationObserver) {
      new MutationObserver(bindTriggers).observe(document.body, { childList: true, subtree: true });
    }
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', setup);
  else setup();
})();
</script>)JS";

// ---------------------------------------------------------------------------------------
// The service

py::object to_js_template_literal(py::object text) {
  support::require_exact(text, &PyUnicode_Type, "text");
  // Backslashes must be doubled before backticks are escaped. A backtick becomes a backslash and a
  // backtick, and JavaScript reads that pair as one literal backtick. In the reverse order the
  // second replace would double the backslash just added, and the backtick would then end the
  // literal early.
  return text.attr("replace")("\\", "\\\\").attr("replace")("`", "\\`");
}

// Slashes are trimmed only where the two parts meet, so "/acme/" and "/lib" give "/acme/lib",
// while slashes inside either part stay as they are. A base without a leading slash stays without
// one: "acme" and "lib" give "acme/lib". Both arguments have to be strings, which is why the
// normalisers convert the name before calling.
py::object safe_join(py::object base, py::object name) {
  support::require_exact(base, &PyUnicode_Type, "base");
  support::require_exact(name, &PyUnicode_Type, "name");
  py::str head = base.attr("rstrip")("/");
  py::str tail = name.attr("lstrip")("/");
  // A base of "" or "/" trims to nothing. It is handled apart so that the result still starts with
  // a slash: "/" and "lib" give "/lib", and two empty parts give "/".
  if (py::len(head) == 0) return py::str("/{}").format(tail);
  // The names are arguments of format, not part of its pattern, so braces in a file name come
  // through unchanged.
  return py::str("{}/{}").format(head, tail);
}

// Computed from organization_name on each access. Outer slashes are dropped before one is put in
// front: "acme" and "/acme/" both give "/acme", and an empty name gives "/". The conversion to str
// also lets a name of another type through.
py::object root_path(py::object self) {
  return py::str("/{}").format(py::str(self.attr("organization_name")).attr("strip")("/"));
}

// Brings a backend entry to the three keys the widget reads for a directory. For example,
// {"dir_id": 7, "name": "lib"} below "/acme" becomes dir_id 7, name "lib" and path "/acme/lib". It
// is bound as a method and reached through self, so a subclass can replace it.
py::object normalize_dir(py::object /*self*/, py::object entry, py::object parent_path) {
  py::object name = first_set(entry, {"dir_name", "name"});
  if (name.is_none()) name = py::str("未命名目录");
  py::object path = first_set(entry, {"path", "full_path", "absolute_path"});
  // A path supplied by the entry wins over one built from the parent. Paths should nest by prefix,
  // because the widget keys its tree by path and goToPath opens a deep directory by starting from
  // the longest known path that begins the target.
  if (path.is_none()) path = mod_attr("_safe_join")(parent_path, py::str(name));
  py::dict result;
  // Stays None when the entry has no id. The widget then hides the expand arrow of that tree node.
  result["dir_id"] = get(entry, "dir_id");
  result["name"] = name;
  result["path"] = path;
  return result;
}

// Works like normalize_dir but with the file's own key names, and "file_path" comes directly after
// "path" in preference. The chosen path matters beyond display: in select mode the widget writes
// it into the target input when the user confirms.
py::object normalize_file(py::object /*self*/, py::object entry, py::object parent_path) {
  py::object name = first_set(entry, {"file_name", "name"});
  if (name.is_none()) name = py::str("未命名文件");
  py::object path = first_set(entry, {"path", "file_path", "full_path", "absolute_path"});
  if (path.is_none()) path = mod_attr("_safe_join")(parent_path, py::str(name));
  py::dict result;
  // The widget compares this id with that of the selected file to mark the row again when the list
  // is redrawn, for instance while the user types in the search box. Ids therefore need to differ
  // between the files of one listing.
  result["file_id"] = get(entry, "file_id");
  result["dir_id"] = get(entry, "dir_id");
  result["name"] = name;
  result["path"] = path;
  // Passed on without conversion. The widget formats only finite numbers, so 2048 shows as "2.0
  // KB", while None or a numeric string shows as "--".
  result["file_size"] = get(entry, "file_size");
  return result;
}

// Returns a list that owns its reference, so a range-for over the call keeps the list alive for
// the whole loop even if the dict drops it.
py::list entries_of(py::handle data, const char *key) {
  // An absent key reads as an empty list, so an answer that has only "files" still yields a full
  // listing. A key present with None is not replaced and goes to the type check as None.
  py::object entries = get(data, key, py::list());
  support::require_exact(entries, &PyList_Type, key);
  return py::reinterpret_borrow<py::list>(entries);
}

// Fetches one level, settles which path that level is shown under, and normalises each entry
// against that path. The directory is chosen by parent_dir_id alone; parent_path only labels the
// answer and serves as the base for entries that bring no path of their own.
py::object list_entries(py::object self, py::object parent_dir_id, py::object parent_path) {
  // PyLong_Check accepts subclasses of int as well, so require_exact sees only values that are
  // neither None nor any kind of int.
  if (!parent_dir_id.is_none() && !PyLong_Check(parent_dir_id.ptr())) {
    support::require_exact(parent_dir_id, &PyLong_Type, "parent_dir_id");
  }
  support::require_exact_or_none(parent_path, &PyUnicode_Type, "parent_path");
  py::object context = self.attr("_ctx");
  py::object data;
  // The try covers just the lookup. A RuntimeError raised later, while entries are normalised, is
  // not turned into a 502.
  try {
    data = mod_attr("get_directory_content")(context.attr("organization_id"), parent_dir_id);
  } catch (py::error_already_set &e) {
    // Only RuntimeError and its subclasses are translated. Other Python errors leave this function
    // unchanged, with their own type and traceback.
    if (!support::matches(e, PyExc_RuntimeError)) throw;
    py::object cause = support::exception_value(e);
    support::HandlingScope handling(e);
    // Status 502 tells the client that the service behind this route failed, not the request
    // itself. The detail is the text of the original error; the widget's request() puts the
    // response body into the Error it throws, so that text reaches the user in the file list.
    py::object refusal = support::module_attr("fastapi", "HTTPException")(
        "status_code"_a = 502, "detail"_a = py::str(cause));
    // Checked: a rebound HTTPException may return something that is no exception.
    support::set_exception_cause(refusal, cause);
    // Control must not come back from here: `data` is still an empty handle on this path, and the
    // code below would use it as a Python object.
    support::reraise(refusal);
  }
  // An answer that counts as unset, such as None, becomes an empty dict. The caller then gets a
  // normal listing with two empty lists, which the widget shows as an empty directory.
  if (!is_set(data)) data = py::dict();
  py::str path;
  // The caller's own path comes first, so children are joined below the path the widget already
  // knows. Without one, the root request is labelled "/", and a request that has only an id falls
  // back to the organisation's root path, such as "/acme".
  if (is_set(parent_path)) {
    path = parent_path.attr("strip")();
  } else if (parent_dir_id.is_none()) {
    path = py::str("/");
  } else {
    path = context.attr("root_path");
  }
  // Guarantees a leading slash whichever branch set the path: "lib/util" becomes "/lib/util". It
  // also covers a parent_path made of spaces, which strips to "" and ends up as "/".
  if (!is_set(path.attr("startswith")("/"))) path = py::str("/{}").format(path);
  py::list directories, files;
  // Calls go through self rather than straight to the C++ functions, so overrides in a Python
  // subclass take effect. The backend's order is kept; nothing here sorts or removes duplicates.
  for (py::handle entry : entries_of(data, "directories")) directories.append(self.attr("_normalize_dir")(entry, path));
  for (py::handle entry : entries_of(data, "files")) files.append(self.attr("_normalize_file")(entry, path));
  py::dict listing;
  // Echoes the requested id, so it is None for the root. The widget then keeps the id it asked
  // with, but it does adopt parent_path from the answer as its current path, which is also the
  // path it saves for the next opening.
  listing["parent_dir_id"] = parent_dir_id;
  listing["parent_path"] = path;
  listing["directories"] = directories;
  listing["files"] = files;
  return listing;
}

// ---------------------------------------------------------------------------------------
// The routes

constexpr const char *kLocals = "create_script_file_chooser_router.<locals>.";

// Lets a provider return either an OrganizationContext or a mapping with the same two keys. The
// class is read from the module on each call, so both the test and the construction use whatever
// is bound there at that moment.
py::object resolve_context(py::handle provider) {
  py::object result = provider();
  py::object record = mod_attr("OrganizationContext");
  // A ready record is returned as it is, with no conversion of its fields; a dataclass does not
  // check its annotations.
  if (support::is_instance(result, record)) return result;
  // The mapping's values are converted, so an organization_id of "12" becomes 12. A missing key
  // raises KeyError, and an id that int() cannot read raises an error instead of producing a
  // record.
  return record(py::int_(result[py::str("organization_id")]), py::str(result[py::str("organization_name")]));
}

// Builds a Python function that FastAPI can inspect. The C++ body takes bare keyword arguments,
// which say nothing about the query, so the parameters are declared separately. Each name the body
// reads from kwargs must therefore also appear in `parameters`. The function owns the body, and so
// keeps alive the Python objects which that body captured.
py::object endpoint(const char *name, const char *doc, py::list parameters,
                    std::function<py::object(py::kwargs)> body) {
  py::object fn = support::make_function({name, std::string(kLocals) + name, kModule},
                                         [body = std::move(body)](py::kwargs kwargs) { return body(kwargs); },
                                         doc);
  py::module_ inspect = py::module_::import("inspect");
  py::dict annotations;
  // Taken from the same parameter objects as the signature, so the two descriptions of the
  // function cannot disagree.
  for (py::handle p : parameters) annotations[p.attr("name")] = p.attr("annotation");
  // inspect.signature prefers `__signature__` to what it would find on the callable. FastAPI reads
  // its query parameters from there, so without this line the declared names, types and defaults
  // would be lost.
  fn.attr("__signature__") = inspect.attr("Signature")(parameters);
  fn.attr("__annotations__") = annotations;
  return fn;
}

// Describes one optional query argument. The Query default of None makes it optional, so leaving
// it out of the URL gives the body None and not an error. The widget relies on this for the root,
// where it sends neither argument.
py::object query_parameter(const char *name, py::object annotation, const char *description) {
  py::object parameter = support::module_attr("inspect", "Parameter");
  return parameter(name, parameter.attr("POSITIONAL_OR_KEYWORD"),
                   "default"_a = support::module_attr("fastapi", "Query")(py::none(), "description"_a = description),
                   "annotation"_a = annotation);
}

// Nothing about the organisation is fixed when the router is built: the provider is stored and
// called anew for each request. If its answer changes, the next request already sees the new
// organisation. The closures hold references to the provider, so it lives as long as the endpoints
// do.
py::object create_router(py::object context_provider) {
  py::list tags;
  tags.append("script_file_chooser");
  // The widget's DEFAULT_API repeats this prefix. If one changes, the other has to follow, or each
  // trigger or the page body must carry a data-script-picker-api attribute with the new address.
  py::object router = support::module_attr("fastapi", "APIRouter")("prefix"_a = "/api/script-picker", "tags"_a = tags);
  py::object optional = support::module_attr("typing", "Optional");
  py::object builtins = py::module_::import("builtins");
  // Makes a new service for each request, looked up by name on the module, so a replacement class
  // bound there is used without rebuilding the router.
  py::object get_service = support::make_function(
      {"_get_service", std::string(kLocals) + "_get_service", kModule},
      [context_provider]() { return mod_attr("ScriptFileChooserService")(resolve_context(context_provider)); });
  py::list node_params;
  // The annotation makes FastAPI convert the query text: "12" arrives as the int 12, which the
  // type check in list_entries needs, and "abc" is refused before the endpoint runs.
  node_params.append(query_parameter("parent_dir_id", optional[builtins.attr("int")], "父目录 ID，None 表示根目录"));
  node_params.append(query_parameter("parent_path", optional[builtins.attr("str")], "父目录的完整路径字符串"));
  // Both keys can be read without a test because FastAPI passes every declared parameter by name,
  // with None for one that the URL leaves out.
  py::object list_nodes = endpoint("list_nodes", nullptr, node_params, [get_service](py::kwargs kwargs) {
    return get_service().attr("list_entries")(kwargs["parent_dir_id"], kwargs["parent_path"]);
  });
  // Needs no service, only the resolved context, and its empty parameter list means it takes no
  // query. The widget uses the id to keep a saved directory per organisation, and shows its link
  // only when the name is not empty.
  py::object get_context = endpoint("get_context", "获取组织上下文信息", py::list(), [context_provider](py::kwargs) {
    py::object context = resolve_context(context_provider);
    py::dict answer;
    answer["organization_id"] = context.attr("organization_id");
    answer["organization_name"] = context.attr("organization_name");
    return py::object(answer);
  });
  // This local hides the get() helper for the rest of the function.
  py::list get;
  get.append("GET");
  // Paths are relative to the router's prefix, so this route answers at /api/script-picker/nodes.
  // The widget appends "/nodes" and "/context" to its API base, so both names are part of the
  // contract with the page.
  router.attr("add_api_route")("/nodes", list_nodes, "methods"_a = get);
  router.attr("add_api_route")("/context", get_context, "methods"_a = get);
  return router;
}

}  // namespace

SOLVARIN_MODULE(script_file_chooser, m) {
  // Comes first because mod_attr reads this pointer. The extra reference is what lets later calls
  // use it without holding a py::module_ object.
  g_module = m.ptr();
  Py_INCREF(g_module);
  m.doc() =
      "Script file chooser for utility apps.\n\n"
      "Mount the router and hand the widget to the page template:\n\n"
      "    app.include_router(create_script_file_chooser_router(lambda: current_org))\n"
      "    script_picker_api = \"/api/script-picker\"\n"
      "    script_picker_script = get_script_picker_frontend_script()\n\n"
      "A button with data-script-picker-trigger and data-script-picker-target=\"#field\" then\n"
      "opens the chooser and writes the chosen path into that input.";
  // list_entries finds the function as an attribute of this module. To swap it, rebind the name
  // here; changing it only in solvarin_client.com.file does not reach this copy.
  support::import_names(m, "solvarin_client.com.file", {"get_directory_content"});
  py::module_ typing = py::module_::import("typing");
  // Equals Dict[str, Any]. Python passes several subscripts as a single tuple, which is why one is
  // built here.
  m.attr("JsonDict") = typing.attr("Dict")[py::make_tuple(py::module_::import("builtins").attr("str"), typing.attr("Any"))];
  // The normalisers reach this function through mod_attr, not by a C++ call, so without this
  // definition an entry that has no path would raise AttributeError.
  support::def(m, "_safe_join", &safe_join, "Joins a manager path and a name with one slash.",
               py::arg("base"), py::arg("name"));

  // Goes into the class body that make_dataclass creates. root_path becomes a property there and
  // not a field, so it takes no part in the constructor, the repr or equality.
  py::dict ns;
  ns["root_path"] = support::module_attr("builtins", "property")(support::make_function(
      {"root_path", "OrganizationContext.root_path", kModule}, &root_path, py::arg("self")));
  // With a docstring already present, dataclass does not generate one from the constructor's
  // signature.
  ns["__doc__"] = "An organisation of the file manager: its id and name.";
  // The order here is the order of the constructor's positional arguments. resolve_context passes
  // the id first and then the name, so swapping these two lines would silently swap the values.
  py::list fields;
  fields.append(py::make_tuple("organization_id", py::module_::import("builtins").attr("int")));
  fields.append(py::make_tuple("organization_name", py::module_::import("builtins").attr("str")));
  py::object context_type = support::module_attr("dataclasses", "make_dataclass")(
      "OrganizationContext", fields, "namespace"_a = ns);
  // make_dataclass cannot know the module this class belongs to. Pickle finds a class by these two
  // names, so they must match the attribute assigned just below.
  context_type.attr("__module__") = kModule;
  context_type.attr("__qualname__") = "OrganizationContext";
  m.attr("OrganizationContext") = context_type;

  // The constructor stores the context without checking it. list_entries reads organization_id and
  // root_path from `_ctx`, so any object with those two attributes will do. The two normalisers
  // are registered because list_entries calls them by name on self.
  support::ClassBuilder(m, "ScriptFileChooserService")
      .doc("Lists one level of an organisation's file manager for the chooser.")
      .def("__init__", [](py::object self, py::object context) { self.attr("_ctx") = context; },
           py::arg("context"))
      .def("list_entries", &list_entries,
           "The directories and files directly below a parent directory.",
           py::arg("parent_dir_id"), py::arg("parent_path"))
      .def("_normalize_dir", &normalize_dir, py::arg("entry"), py::arg("parent_path"))
      .def("_normalize_file", &normalize_file, py::arg("entry"), py::arg("parent_path"))
      .finish();

  support::def(m, "create_script_file_chooser_router", &create_router,
               "The router of the two chooser routes under /api/script-picker.",
               py::arg("context_provider"));
  // Has to be defined before the widget script is put together, because the escape function is
  // fetched back from the module a few lines below.
  support::def(m, "_to_js_template_literal", &to_js_template_literal,
               "The text made safe as the content of a JavaScript template literal.",
               py::arg("text"));
  m.attr("SCRIPT_PICKER_STYLE") = py::str(kStyle);
  m.attr("SCRIPT_PICKER_MODAL_HTML") = py::str(kModal);
  m.attr("_SCRIPT_PICKER_WIDGET_TEMPLATE") = py::str(kWidgetTemplate);
  py::object escape = m.attr("_to_js_template_literal");
  // Built once, at import, so a later change to SCRIPT_PICKER_STYLE or SCRIPT_PICKER_MODAL_HTML
  // does not alter the finished script. Only the two inserted texts are escaped; the template's
  // own backslashes belong to its JavaScript and must stay single. The second replace also scans
  // the inserted style, so the style must not contain the text `__MODAL__`.
  m.attr("SCRIPT_PICKER_WIDGET_SCRIPT") = py::str(kWidgetTemplate)
                                               .attr("replace")("__STYLE__", escape(py::str(kStyle)))
                                               .attr("replace")("__MODAL__", escape(py::str(kModal)));
  // Reads the constant on each call, so rebinding SCRIPT_PICKER_WIDGET_SCRIPT on the module
  // changes what pages get. The result already includes its script tags, so a template has to
  // insert it as raw markup; escaped as text it would not run.
  support::def(m, "get_script_picker_frontend_script",
               []() { return mod_attr("SCRIPT_PICKER_WIDGET_SCRIPT"); },
               "The widget's script element, for the page.");
  // Limits what a star import brings in to these names. The SCRIPT_PICKER_* constants and JsonDict
  // are left out of it but can still be imported by name.
  py::list all;
  for (const char *name : {"OrganizationContext", "ScriptFileChooserService", "create_script_file_chooser_router",
                           "get_script_picker_frontend_script"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}
