/*
 * The console's upload control: a jQuery plug-in with three variants.
 *   $(holder).Huploadify(options)        picks one or more files
 *   $(holder).HuploadifyMuti(options)    picks a folder (every file below it)
 *   $(holder).HuploadifyMobile(options)  the file control with a touch-sized button
 * Every selected file goes in a request of its own (multipart/form-data, the
 * file first, then the formData fields), with a queue row and a progress bar.
 * Runs on jQuery 1.8.3 and later.
 */
(function ($) {
  'use strict';

  var defaults = {
    fileTypeExts: '*.*',
    uploader: '',
    auto: false,
    method: 'post',
    multi: true,
    formData: null,
    fileObjName: 'file',
    fileSizeLimit: 2048,
    showUploadedPercent: true,
    showUploadedSize: false,
    buttonText: '选择文件',
    removeTimeout: 1000,
    itemTemplate:
      '<div id="${fileID}" class="uploadify-queue-item">' +
      '<div class="uploadify-progress"><div class="uploadify-progress-bar"></div></div>' +
      '<span class="up_filename">${fileName}</span>' +
      '<a href="javascript:void(0);" class="uploadbtn">上传</a>' +
      '<a href="javascript:void(0);" class="delfilebtn">删除</a>' +
      '</div>',
    onUploadStart: null,
    onUploadSuccess: null,
    onUploadComplete: null,
    onUploadError: null,
    onInit: null,
    onCancel: null,
    onClearQueue: null,
    onDestroy: null,
    onSelect: null,
    onQueueComplete: null
  };

  var variantButton = {
    file: {'font-size': '15px', 'color': '#595c5f', 'background-color': '#F5F5F5', 'height': '28px',
           'margin-top': '5px', 'padding-top': '1px', 'padding-bottom': '5px'},
    mobile: {'font-size': '25px', 'color': '#595c5f', 'background-color': '#FFFFFF', 'height': '30px',
             'margin-top': '12px', 'padding-top': '7px'}
  };
  variantButton.folder = variantButton.file;

  // Sizes as the rows show them: above 1 MiB in megabytes, else kilobytes,
  // two decimals at most (halves up), trailing zeros dropped.
  function round2(x) { return Math.round(x * 100) / 100; }
  function sizeText(bytes) {
    if (bytes > 1048576) return round2(bytes / 1048576) + 'MB';
    return round2(bytes / 1024) + 'KB';
  }

  function extensionOf(name) {
    var dot = name.lastIndexOf('.');
    return dot < 0 ? '' : name.substring(dot + 1);
  }

  // "*.jpg;*.doc" -> ["jpg", "doc"]; "*.*" -> ["*"].
  function allowedExts(patterns) {
    var out = [];
    $.each(String(patterns).split(';'), function (i, p) {
      p = $.trim(p);
      if (p) out.push(extensionOf(p));
    });
    return out;
  }

  function call(fn) {
    if (typeof fn === 'function') return fn.apply(null, Array.prototype.slice.call(arguments, 1));
  }

  function fill(template, values) {
    return template.replace(/\$\{(fileID|fileName|fileSize|instanceID)\}/g, function (m, key) {
      return values[key];
    });
  }

  function escapeHtml(s) {
    return String(s).replace(/[&<>"']/g, function (c) {
      return {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'}[c];
    });
  }

  function setButtonEnabled($buttons, on) {
    $buttons.css('background-color', on ? '#707070' : '#888').data('huploadify-disabled', !on);
  }

  function makeControl($holder, opts, variant) {
    var n = $('.uploadify-button').length + 1;
    var settings = $.extend({}, defaults, opts || {});
    settings.formData = $.extend({}, settings.formData || {});
    var files = [];  // accepted files that were not removed
    var exts = allowedExts(settings.fileTypeExts);
    var handle = {};

    var accept = $.inArray('*', exts) >= 0 ? '*' : $.map(exts, function (e) { return '.' + e; }).join(',');
    var $input = $('<input type="file" class="selectbtn" name="fileselect[]" style="display:none">')
      .attr('id', 'select_btn_' + n).attr('accept', accept);
    if (settings.multi) $input.attr('multiple', 'multiple');
    if (variant === 'folder') $input.attr('webkitdirectory', 'webkitdirectory');
    var $button = $('<a href="javascript:void(0);" class="uploadify-button"></a>')
      .attr('id', 'file_upload_' + n + '-button').text(settings.buttonText).css(variantButton[variant]);
    var $queue = $('<div class="uploadify-queue"></div>').attr('id', 'file_upload_' + n + '-queue');
    $holder.empty().append($input, $button, $queue).addClass('uploadify');
    $button.data('huploadify-instance', n);

    function rowOf(file) { return $('#' + file.rowID); }

    function queueCheck() {
      if (typeof settings.onQueueComplete !== 'function') return;
      var ok = 0, failed = 0;
      for (var i = 0; i < files.length; i++) {
        if (files[i].status === 0 || files[i].status === 1) return;
        if (files[i].status === 2) ok++;
        if (files[i].status === 3) failed++;
      }
      settings.onQueueComplete({uploadsSuccessful: ok, uploadsErrored: failed});
    }

    function find(index) {
      for (var i = 0; i < files.length; i++) if (files[i].index === index) return files[i];
      return null;
    }

    function send(file) {
      if (!file || file.status !== 0) return;
      var xhr = new XMLHttpRequest();
      if (!xhr.upload) return;
      file.status = 1;
      call(settings.onUploadStart, file);
      var $row = rowOf(file);
      var form = new FormData();
      var sentName = (variant === 'folder' && file.webkitRelativePath) ? file.webkitRelativePath : file.name;
      form.append(settings.fileObjName, file, sentName);
      $.each(settings.formData, function (k, v) { form.append(k, v); });
      xhr.upload.addEventListener('progress', function (e) {
        if (!e.lengthComputable || !e.total) return;
        var pct = (e.loaded / e.total * 100).toFixed(2) + '%';
        $row.find('.up_percent').text(pct);
        $row.find('.uploadify-progress-bar').css('width', pct);
      }, false);
      xhr.onreadystatechange = function () {
        if (xhr.readyState !== 4) return;
        var text = xhr.responseText;
        // The upload routes answer 201 Created for a stored file: every 2xx
        // answer is a finished upload.
        if (xhr.status >= 200 && xhr.status < 300) {
          $row.find('.uploadify-progress-bar').css('width', '100%');
          $row.find('.up_percent').text('100%');
          file.status = 2;
          call(settings.onUploadSuccess, file, text);
          setTimeout(function () { $row.fadeOut(); }, settings.removeTimeout);
        } else {
          file.status = 3;
          call(settings.onUploadError, file, text);
        }
        call(settings.onUploadComplete, file, text);
        queueCheck();
        $input.val('');
      };
      xhr.open(settings.method, settings.uploader, true);
      xhr.setRequestHeader('X-Requested-With', 'XMLHttpRequest');
      xhr.send(form);
    }

    function remove(file) {
      var i = $.inArray(file, files);
      if (i < 0) return;
      files.splice(i, 1);
      rowOf(file).fadeOut();
      call(settings.onCancel, file);
    }

    function select(picked) {
      var next = $queue.children('.uploadify-queue-item').length + 1;
      for (var i = 0; i < picked.length; i++) {
        var file = picked[i];
        var kb = Math.floor(round2(file.size / 1024));
        if (kb > settings.fileSizeLimit) {
          alert('文件 "' + file.name + '" 大小超出限制！');
          continue;
        }
        if ($.inArray('*', exts) < 0 && $.inArray(extensionOf(file.name), exts) < 0) {
          alert('文件 "' + file.name + '" 类型不允许！');
          continue;
        }
        file.index = next++;
        file.status = 0;
        file.rowID = 'fileupload_' + n + '_' + file.index;
        files.push(file);
        var $row = $(fill(settings.itemTemplate, {
          fileID: file.rowID, fileName: escapeHtml(file.name), fileSize: sizeText(file.size),
          instanceID: escapeHtml($holder.attr('id') || '')
        }));
        $queue.append($row);
        var $track = $row.find('.uploadify-progress');
        if (settings.showUploadedSize) $track.after($('<span class="up_filesize"></span>').text(sizeText(file.size)));
        if (settings.showUploadedPercent) $track.after('<span class="up_percent">0%</span>');
        if (!settings.auto) $row.find('.uploadbtn').show();
        (function (f) {
          $row.find('.uploadbtn').one('click', function () { send(f); });
          $row.find('.delfilebtn').one('click', function () { remove(f); });
        })(file);
        call(settings.onSelect, file);
        if (settings.auto) send(file);
      }
    }

    $button.on('click', function () {
      if (!$(this).data('huploadify-disabled')) $input.click();
    });
    $input.on('change', function () { select(this.files || []); });

    handle.instanceNumber = function () { return n; };
    handle.upload = function (index) {
      if (index === '*') {
        $.each(files.slice(), function (i, f) { send(f); });
      } else {
        send(find(Number(index)));
      }
    };
    handle.cancel = function (index) {
      if (index === '*') {
        var count = files.length;
        for (var i = files.length - 1; i >= 0; i--) remove(files[i]);
        call(settings.onClearQueue, count);
      } else {
        var f = find(Number(index));
        if (f) remove(f);
      }
    };
    handle.disable = function (instance) {
      setButtonEnabled(instance ? $('#file_upload_' + instance + '-button') : $('.uploadify-button'), false);
    };
    handle.ennable = function (instance) {
      setButtonEnabled(instance ? $('#file_upload_' + instance + '-button') : $('.uploadify-button'), true);
    };
    handle.destroy = function () {
      $holder.empty().removeClass('uploadify');
      files = [];
      call(settings.onDestroy);
    };
    handle.settings = function (name, value) {
      if (arguments.length < 2) return settings[name];
      if (name === 'formData') {
        $.extend(settings.formData, value);
      } else {
        settings[name] = value;
        if (name === 'fileTypeExts') exts = allowedExts(value);
      }
    };
    handle.Huploadify = function (operation) {
      if (typeof handle[operation] === 'function' && operation !== 'Huploadify') {
        return handle[operation].apply(handle, Array.prototype.slice.call(arguments, 1));
      }
    };
    call(settings.onInit, handle);
    return handle;
  }

  function plugin(variant) {
    return function (opts) {
      var last;
      this.each(function () { last = makeControl($(this), opts, variant); });
      return last;
    };
  }

  $.fn.Huploadify = plugin('file');
  $.fn.HuploadifyMuti = plugin('folder');
  $.fn.HuploadifyMobile = plugin('mobile');
})(jQuery);
