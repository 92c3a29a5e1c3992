-- Table `user`; applied by scripts/services.sh, never by the server. The table's own character
-- set keeps names in any script working on a server whose default is latin1.
CREATE TABLE IF NOT EXISTS `user` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `name` varchar(100) NOT NULL,
  `password` varchar(255) NOT NULL,
  `status` tinyint DEFAULT 1 COMMENT '用户状态 1:正常 0:禁用',
  `created_at` datetime NOT NULL,
  `updated_at` datetime NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uix_user_name` (`name`)
) DEFAULT CHARSET=utf8mb4;
