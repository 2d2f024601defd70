<?php
// Prints what PHP's own form parser made of the request: the fields, the uploaded files and
// each file's bytes (base64, in the order of $_FILES["MMSFile"]).
$data = array();
if (isset($_FILES["MMSFile"]["tmp_name"]) && is_array($_FILES["MMSFile"]["tmp_name"])) {
  foreach ($_FILES["MMSFile"]["tmp_name"] as $tmp) {
    $data[] = base64_encode($tmp === "" ? "" : file_get_contents($tmp));
  }
}
foreach ($_FILES as &$f) unset($f["tmp_name"], $f["full_path"]);
echo json_encode(array("post" => $_POST, "files" => $_FILES, "data" => $data),
                 JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE);
